// Fuzz target for the option scanner: arbitrary argument vectors, scanned
// with the program's own option string or with one taken from the input.
//
// Input: one flag byte; if its bit 0 is set, the option string follows, up to
// the first NUL; the rest, cut at NUL bytes, is the argument vector (its first
// element, the program's path, included).
//
// Each call is checked against what its starting position allows: the end of
// the options changes nothing (or consumes a "--"); otherwise exactly one
// letter is examined, and the scanner moves on by that letter or by that
// option and its argument, writes one diagnostic exactly when it answers '?',
// and points opt_arg into the argument vector's own text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "cmd/options.h"
#include "fake/fake_console.h"

namespace {

constexpr const char* program_spec = "vsf:rm:";

// Each element in a heap block of its exact size, so that reading past an
// element's NUL is caught.
struct argument_vector {
  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<char*> pointers;  // ends with a null entry, as a C vector does
  std::size_t total_bytes = 0;

  int count() const { return static_cast<int>(texts.size()); }
  const char* element(int i) const { return pointers[static_cast<std::size_t>(i)]; }
};

void add_element(argument_vector* v, const uint8_t* bytes, std::size_t length) {
  auto text = std::make_unique<char[]>(length + 1);
  std::memcpy(text.get(), bytes, length);
  text[length] = '\0';
  v->total_bytes += length;
  v->texts.push_back(std::move(text));
}

argument_vector make_argument_vector(const uint8_t* data, std::size_t size) {
  argument_vector v;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      add_element(&v, data + start, i - start);
      start = i + 1;
    }
  }
  for (auto& t : v.texts) v.pointers.push_back(t.get());
  v.pointers.push_back(nullptr);
  return v;
}

// What one call must do, judged from where the scan stands before it.
enum call_kind { at_end, at_double_dash, at_letter };

call_kind kind_of_call(const argument_vector& v) {
  if (opt_char_pos != 1) return at_letter;
  if (opt_index >= v.count()) return at_end;
  const char* arg = v.element(opt_index);
  if (arg[0] != '-' || arg[1] == '\0') return at_end;
  if (std::strcmp(arg, "--") == 0) return at_double_dash;
  return at_letter;
}

// A letter comes back as its byte, which may be read as signed (a byte from
// 0x80 up is then negative) or as unsigned.
bool is_letter(int r, char c) {
  return r == static_cast<int>(static_cast<signed char>(c)) || r == static_cast<int>(static_cast<unsigned char>(c));
}

std::string diagnostic(const argument_vector& v, const char* message, char letter) {
  return std::string(v.element(0)) + message + letter + '\n';
}

// The position after the letter at (index, pos): the next letter of the same
// element, or the start of the next element.
void expect_moved_one_letter(const argument_vector& v, int index, std::size_t pos) {
  bool last_letter = v.element(index)[pos + 1] == '\0';
  int want_index = last_letter ? index + 1 : index;
  std::size_t want_pos = last_letter ? 1 : pos + 1;
  FUZZ_CHECK(opt_index == want_index && opt_char_pos == want_pos,
             "after the letter at element %d position %zu the scan stands at %d/%zu, not %d/%zu", index, pos,
             opt_index, opt_char_pos, want_index, want_pos);
}

// Checks one call that examined a letter; returns what the scanner returned.
int check_letter_call(const argument_vector& v, const char* spec) {
  const int index = opt_index;
  const std::size_t pos = opt_char_pos;
  char* const arg_before = opt_arg;
  FUZZ_CHECK(index < v.count(), "inside element %d of %d", index, v.count());
  const char* element = v.element(index);
  FUZZ_CHECK(pos < std::strlen(element), "position %zu is past the end of element %d", pos, index);
  const char c = element[pos];
  const std::size_t err_before = fake::err().size();

  const int r = scan_option(v.count(), v.pointers.data(), spec);

  const std::string written = fake::err().substr(err_before);
  FUZZ_CHECK(opt_letter == static_cast<signed char>(c), "opt_letter %d for the letter byte %d", opt_letter,
             static_cast<unsigned char>(c));
  FUZZ_CHECK(opt_index <= v.count(), "opt_index %d exceeds argc %d", opt_index, v.count());
  const char* in_spec = c == ':' ? nullptr : std::strchr(spec, c);

  if (in_spec == nullptr) {
    FUZZ_CHECK(r == '?', "letter byte %d is not in the option string, yet %d came back",
               static_cast<unsigned char>(c), r);
    FUZZ_CHECK(written == diagnostic(v, ": illegal option -- ", c), "wrong diagnostic for an illegal letter");
    FUZZ_CHECK(opt_arg == arg_before, "opt_arg changed on '?'");
    expect_moved_one_letter(v, index, pos);
    return r;
  }

  if (in_spec[1] != ':') {
    FUZZ_CHECK(is_letter(r, c), "letter byte %d came back as %d", static_cast<unsigned char>(c), r);
    FUZZ_CHECK(written.empty(), "a diagnostic for a valid letter");
    FUZZ_CHECK(opt_arg == nullptr, "opt_arg left set after a letter without argument");
    expect_moved_one_letter(v, index, pos);
    return r;
  }

  FUZZ_CHECK(opt_char_pos == 1, "the scan stays inside an element after an option with an argument");
  if (element[pos + 1] != '\0') {
    FUZZ_CHECK(is_letter(r, c), "letter byte %d came back as %d", static_cast<unsigned char>(c), r);
    FUZZ_CHECK(opt_arg == v.element(index) + pos + 1, "the attached argument is not the rest of the element");
    FUZZ_CHECK(opt_index == index + 1, "opt_index %d after an attached argument in element %d", opt_index, index);
    FUZZ_CHECK(written.empty(), "a diagnostic for a valid option");
  } else if (index + 1 < v.count()) {
    FUZZ_CHECK(is_letter(r, c), "letter byte %d came back as %d", static_cast<unsigned char>(c), r);
    FUZZ_CHECK(opt_arg == v.element(index + 1), "the argument is not the next element itself");
    FUZZ_CHECK(opt_index == index + 2, "opt_index %d after a separate argument in element %d", opt_index,
               index + 1);
    FUZZ_CHECK(written.empty(), "a diagnostic for a valid option");
  } else {
    FUZZ_CHECK(r == '?', "a missing argument gave %d, not '?'", r);
    FUZZ_CHECK(written == diagnostic(v, ": option requires an argument -- ", c),
               "wrong diagnostic for a missing argument");
    FUZZ_CHECK(opt_arg == arg_before, "opt_arg changed on '?'");
    FUZZ_CHECK(opt_index == v.count(), "opt_index %d, not argc, after a missing argument", opt_index);
  }
  return r;
}

// Checks a call made at the end of the options, or at a "--" that it consumes.
void check_end_call(const argument_vector& v, const char* spec, call_kind kind) {
  const int index = opt_index;
  char* const arg_before = opt_arg;
  const std::size_t err_before = fake::err().size();

  const int r = scan_option(v.count(), v.pointers.data(), spec);

  FUZZ_CHECK(r == -1, "%d came back where the options end", r);
  FUZZ_CHECK(fake::err().size() == err_before, "a diagnostic at the end of the options");
  FUZZ_CHECK(opt_arg == arg_before, "opt_arg changed at the end of the options");
  FUZZ_CHECK(opt_char_pos == 1, "opt_char_pos %zu at the end of the options", opt_char_pos);
  const int want_index = kind == at_double_dash ? index + 1 : index;
  FUZZ_CHECK(opt_index == want_index, "opt_index %d at the end of the options, not %d", opt_index, want_index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool spec_from_input = data[0] & 1;
  ++data;
  --size;
  std::string spec = program_spec;
  if (spec_from_input) {
    const void* nul = std::memchr(data, 0, size);
    std::size_t length = nul ? static_cast<const uint8_t*>(nul) - data : size;
    spec.assign(reinterpret_cast<const char*>(data), length);
    data += nul ? length + 1 : length;
    size -= nul ? length + 1 : length;
  }
  const argument_vector v = make_argument_vector(data, size);

  opt_index = 1;
  opt_char_pos = 1;
  opt_arg = nullptr;
  opt_report = 1;
  fake::reset_console();

  // Every call that does not end the scan uses up at least one letter.
  const std::size_t bound = v.total_bytes + static_cast<std::size_t>(v.count()) + 2;
  for (std::size_t calls = 0;; ++calls) {
    FUZZ_CHECK(calls < bound, "no end of the options after %zu calls", calls);
    const call_kind kind = kind_of_call(v);
    if (kind == at_letter) {
      // A letter byte 0xFF read as signed comes back as -1, like the end:
      // the driver would stop there, and so do we.
      if (check_letter_call(v, spec.c_str()) == -1) break;
      continue;
    }
    check_end_call(v, spec.c_str(), kind);
    if (kind == at_end) {
      // Once ended, the scan stays ended.
      check_end_call(v, spec.c_str(), at_end);
    }
    break;
  }
  FUZZ_CHECK(fake::out().empty(), "the scanner wrote to standard output");
  return 0;
}
