// A fixture for the planner's tests: a scratch directory, and its
// directories held open as a walk's search holds them.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/posix/held_dirs.h"
#include "platform/posix/planner.h"
#include "platform/scratch_dir.h"

class PlannerTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    files_startup();  // the handles kept for the workers, as the program starts
  }

  // name, held as the innermost search (let go by files_reset), or none.
  static held_dir* hold(const std::string& name) {
    std::unique_ptr<held_dir> d = held_open(AT_FDCWD, name.c_str());
    if (!d) return nullptr;
    held_push(std::move(d), name, false);
    return held_innermost();
  }

  static entry_ref ref_to(std::uint64_t dir_serial, const std::string& text) {
    entry_ref ref;
    ref.dir_serial = dir_serial;
    ref.text = text;
    return ref;
  }
};
