// The fast build against the plain reference build, on random trees: the same
// standard output, standard error, exit status and final tree, or a failure
// that names the seed, the command and what differed.
//
// Each case is built twice from its seed, in two sibling directories, each
// with the tree "t" and an outside directory "o" beside it; kavrin runs as
// uid 65534 from inside "t" with relative operands.
//
//   KAVRIN_DIFF_SEED=N    first seed (default 1); given alone, just that case
//   KAVRIN_DIFF_TREES=N   how many cases: seeds N, N+1, ... (the soak)
//   KAVRIN_DIFF_KEEP=1    keep the copies of a case that differs, to look at
//   KAVRIN_DIFF_SHOW=1    print every case, its output and its tree before and after
//   KAVRIN_REFERENCE_BINARY=PATH, KAVRIN_E2E_BINARY=PATH  other builds to compare
//   KAVRIN_DIFF_SLOW_OTHERS=US  the build under test runs with every removal
//                         by a thread other than the walk's slowed by US
//                         microseconds (tests/e2e/shim.c), so that the walk
//                         comes to work still under way there and waits
//   KAVRIN_DIFF_NO_TYPES=1  the build under test reads every directory with
//                         each entry's type unknown (tests/e2e/shim.c)
//   KAVRIN_DIFF_READ_ONLY=1  read-only trees: directories 0555 and files 0444
//                         (some of other modes), nearly all 65534's, mostly
//                         removed without naming each entry
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/random_tree.h"
#include "e2e/harness.h"

#if defined(__SANITIZE_ADDRESS__)
#define KAVRIN_DIFF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRIN_DIFF_SANITIZED 1
#endif
#endif

namespace {

using diff::printable;
using diff::test_case;

// Cases a plain test run goes through; a sanitized kavrin starts several
// times slower, so fewer there.
#ifdef KAVRIN_DIFF_SANITIZED
constexpr std::uint64_t default_trees = 100;
#else
constexpr std::uint64_t default_trees = 400;
#endif
constexpr std::uint64_t most_failures_shown = 3;

std::uint64_t number_from_environment(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 0) : otherwise;
}

bool flag_from_environment(const char* name) {
  const char* text = std::getenv(name);
  return text && *text && std::strcmp(text, "0") != 0;
}

std::string fast_binary() {
  const char* chosen = std::getenv("KAVRIN_E2E_BINARY");
  return chosen && *chosen ? chosen : KAVRIN_BINARY;
}

std::string reference_binary() {
  const char* chosen = std::getenv("KAVRIN_REFERENCE_BINARY");
  return chosen && *chosen ? chosen : KAVRIN_REFERENCE;
}

// ------------------------------------------------------------ the case's directories

// The case being run, for a signal that ends the test program meanwhile.
char current_case[PATH_MAX];

void clean_up_and_die(int signal_number) {
  if (current_case[0] != '\0') diff::remove_all(current_case);
  e2e::remove_program_copies();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void clean_up_on_signals() {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, clean_up_and_die);
}

// Case directories are named with the pid, so that a later run can tell
// which ones a killed run left behind.
constexpr char prefix[] = "kavrin-diff-";

// $TMPDIR/kavrin-diff-PID-XXXXXX, owned by root and closed to others' changes,
// holding the two copies "f" (for the fast build) and "r" (for the reference).
class case_directory {
 public:
  explicit case_directory(bool keep_when_asked) : keep_when_asked_(keep_when_asked) {
    std::string pattern = e2e::temp_directory() + "/" + (keep_when_asked ? "kavrin-diff-kept-" : prefix) +
                          std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    top_ = name.data();
    std::snprintf(current_case, sizeof current_case, "%s", top_.c_str());
    ::chmod(top_.c_str(), 0755);
    for (const auto& copy : {fast(), reference()})
      if (::mkdir(copy.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + copy);
  }
  ~case_directory() {
    if (!kept_) diff::remove_all(top_.c_str());
    current_case[0] = '\0';
  }
  case_directory(const case_directory&) = delete;
  case_directory& operator=(const case_directory&) = delete;

  std::string fast() const { return top_ + "/f"; }
  std::string reference() const { return top_ + "/r"; }
  // Leaves the copies in place when KAVRIN_DIFF_KEEP asks for it; says where.
  std::string keep() {
    if (!keep_when_asked_) return "";
    kept_ = true;
    return "  the copies are kept in " + top_ + " (f: fast build, r: reference)\n";
  }

 private:
  std::string top_;
  bool keep_when_asked_;
  bool kept_ = false;
};

// ------------------------------------------------------------ showing a case

// One shell word for the bytes, quoted only as far as needed.
std::string shell_word(const std::string& word) {
  bool plain = !word.empty(), printable_only = true;
  for (unsigned char c : word) {
    if (!std::isalnum(c) && !std::strchr("._/=+-,:@%", c)) plain = false;
    if (c < 0x20 || c >= 0x7f) printable_only = false;
  }
  if (plain) return word;
  std::string quoted;
  if (printable_only) {
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "'" + quoted + "'";
  }
  for (unsigned char c : word) {
    if (c == '\\' || c == '\'') quoted += std::string("\\") + static_cast<char>(c);
    else if (c == '\n') quoted += "\\n";
    else if (c < 0x20 || c >= 0x7f) quoted += printable(std::string(1, static_cast<char>(c)));
    else quoted += static_cast<char>(c);
  }
  return "$'" + quoted + "'";
}

std::string command_line(const test_case& c) {
  std::string text = "cd t && ";
  if (!c.input.empty()) text += "printf %s " + shell_word(c.input) + " | ";
  text += "kavrin";
  for (const auto& a : c.args) text += " " + shell_word(a);
  if (c.input.empty()) text += " < /dev/null";
  return text;
}

// Output as lines to compare and show: each without its CR LF, marked where
// the line end is not CR LF, so that a difference in line ends shows too.
std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string mark;
    if (end == std::string::npos) mark = "  [no newline]";
    else if (!line.empty() && line.back() == '\r') line.pop_back();
    else mark = "  [LF without CR]";
    lines.push_back(printable(line) + mark);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The lines that differ, as a unified diff without positions: "-" only in
// the fast build's, "+" only in the reference's, two lines of context.
std::string line_diff(const std::vector<std::string>& fast, const std::vector<std::string>& reference) {
  const std::size_t n = fast.size(), m = reference.size();
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      common[i][j] = fast[i] == reference[j] ? common[i + 1][j + 1] + 1
                                             : std::max(common[i + 1][j], common[i][j + 1]);
  std::vector<std::pair<char, std::string>> script;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && fast[i] == reference[j]) {
      script.emplace_back(' ', fast[i++]);
      ++j;
    } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
      script.emplace_back('-', fast[i++]);
    } else {
      script.emplace_back('+', reference[j++]);
    }
  }
  constexpr std::size_t context = 2, most_lines = 40;
  std::string text;
  std::size_t shown = 0, last = 0;
  bool any = false;
  for (std::size_t k = 0; k < script.size() && shown < most_lines; ++k) {
    bool near = false;
    for (std::size_t d = (k >= context ? k - context : 0); d <= std::min(k + context, script.size() - 1); ++d)
      near = near || script[d].first != ' ';
    if (!near) continue;
    if (any && k > last + 1) text += "    ...\n";
    text += "    " + std::string(1, script[k].first) + " " + script[k].second + "\n";
    any = true;
    last = k;
    ++shown;
  }
  if (shown == most_lines) text += "    (more)\n";
  return text;
}

std::string how_it_ended(const e2e::run_result& r) {
  if (r.timed_out) return "timed out";
  if (r.signal) return "signal " + std::to_string(r.signal);
  return "status " + std::to_string(r.status);
}

// Everything in which the two runs differ, or "" when nothing does.
std::string differences(const e2e::run_result& fast, const e2e::run_result& reference,
                        const std::vector<std::string>& fast_tree, const std::vector<std::string>& reference_tree) {
  std::string text;
  if (how_it_ended(fast) != how_it_ended(reference))
    text += "  exit: fast build " + how_it_ended(fast) + ", reference " + how_it_ended(reference) + "\n";
  if (fast.out != reference.out)
    text += "  standard output (- fast build, + reference):\n" + line_diff(output_lines(fast.out), output_lines(reference.out));
  if (fast.err != reference.err)
    text += "  standard error (- fast build, + reference):\n" + line_diff(output_lines(fast.err), output_lines(reference.err));
  if (fast_tree != reference_tree)
    text += "  final state (- fast build, + reference):\n" + line_diff(fast_tree, reference_tree);
  return text;
}

std::string indented(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "    " + line + "\n";
  return text;
}

std::string own_path() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "diff_tests";
}

std::string reproduction(std::uint64_t seed) {
  std::string text = "KAVRIN_DIFF_SEED=" + std::to_string(seed);
  for (const char* name :
       {"KAVRIN_E2E_BINARY", "KAVRIN_REFERENCE_BINARY", "KAVRIN_DIFF_SLOW_OTHERS", "KAVRIN_DIFF_NO_TYPES",
        "KAVRIN_DIFF_READ_ONLY"})
    if (const char* value = std::getenv(name); value && *value) text += std::string(" ") + name + "=" + value;
  return text + " " + own_path() + "  (KAVRIN_DIFF_KEEP=1 keeps the trees)";
}

// ------------------------------------------------------------ one case

struct case_outcome {
  std::string failure;         // "" when the builds agree
  bool tree_changed = false;   // for the check that the cases do something
  bool reported = false;
};

e2e::run_result run_in(const std::string& copy, const test_case& c, const std::string& program) {
  e2e::run_options options;
  options.cwd = copy + "/t";
  options.input = c.input;
  options.program = program;  // "" for the build under test
  options.timeout_seconds = 60;
  // Only the speed of other threads changes: never a result.
  if (const char* slow = std::getenv("KAVRIN_DIFF_SLOW_OTHERS"); slow && *slow && program.empty()) {
    options.preload_shim = true;
    options.env.push_back(std::string("KAVRIN_SHIM_SLOW_OTHERS=") + slow);
  }
  if (flag_from_environment("KAVRIN_DIFF_NO_TYPES") && program.empty()) {
    options.preload_shim = true;
    options.env.push_back("KAVRIN_SHIM_NO_TYPES=1");
  }
  return e2e::run_kavrin(c.args, options);
}

case_outcome run_case(std::uint64_t seed, bool keep) {
  const test_case c = diff::make_case(seed, flag_from_environment("KAVRIN_DIFF_READ_ONLY"));
  case_directory dir(keep);
  diff::build(dir.fast(), c.steps);
  diff::build(dir.reference(), c.steps);
  const auto before = diff::tree_state(dir.fast());
  const std::string header = "seed " + std::to_string(seed) + "\n  run as uid 65534: " + command_line(c) +
                             "\n  reproduce: " + reproduction(seed) + "\n";
  case_outcome outcome;
  if (diff::tree_state(dir.reference()) != before) {
    outcome.failure = header + "  the two copies differ before the runs (the generator depends on more than the seed)\n" +
                      line_diff(before, diff::tree_state(dir.reference()));
    return outcome;
  }

  const auto fast = run_in(dir.fast(), c, "");
  const auto reference = run_in(dir.reference(), c, reference_binary());
  const auto fast_tree = diff::tree_state(dir.fast());
  const auto reference_tree = diff::tree_state(dir.reference());

  std::string found = differences(fast, reference, fast_tree, reference_tree);
  // Two runs that never started agree on nothing worth knowing.
  if (found.empty() && fast.status != 0 && fast.status != 1)
    found = "  neither build ran: " + how_it_ended(fast) + "\n" + indented(output_lines(fast.err));
  if (!found.empty())
    outcome.failure = header + found + "  before the runs (t: the tree, o: the outside directory):\n" +
                      indented(before) + dir.keep();
  if (flag_from_environment("KAVRIN_DIFF_SHOW"))
    std::printf("%s  %s\n  output:\n%s  before:\n%s  after:\n%s\n", header.c_str(), how_it_ended(fast).c_str(),
                indented(output_lines(fast.out + fast.err)).c_str(), indented(before).c_str(),
                indented(fast_tree).c_str());
  outcome.tree_changed = fast_tree != before;
  outcome.reported = fast.out.find(": ") != std::string::npos;
  return outcome;
}

std::string file_bytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::string bytes;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

// Were the plain build's definition lost on its way to the file services, the
// two programs would be the same and agree on everything, proving nothing.
TEST(Differential, ReferenceIsAnotherBuild) {
  EXPECT_TRUE(file_bytes(fast_binary()) != file_bytes(reference_binary()))
      << fast_binary() << " and " << reference_binary() << " are the same program";
}

// The same for the eager build, once the platform reads its definition: a
// definition lost on its way would leave the workers' paths untried.
TEST(Differential, EagerIsAnotherBuild) {
  if (!KAVRIN_EAGER_READ) GTEST_SKIP() << "the platform's sources do not read KAVRIN_EAGER_WORKERS";
  EXPECT_TRUE(file_bytes(KAVRIN_EAGER) != file_bytes(KAVRIN_BINARY))
      << KAVRIN_EAGER << " and " << KAVRIN_BINARY << " are the same program";
}

TEST(Differential, FastBuildMatchesTheReferenceOnRandomTrees) {
  if (!e2e::can_drop_privileges()) GTEST_SKIP() << "the trees hold entries of two owners: needs root to build";
  clean_up_on_signals();
  e2e::remove_leftovers(prefix);
  const bool one_seed = std::getenv("KAVRIN_DIFF_SEED") && !std::getenv("KAVRIN_DIFF_TREES");
  const std::uint64_t first = number_from_environment("KAVRIN_DIFF_SEED", 1);
  const std::uint64_t trees = number_from_environment("KAVRIN_DIFF_TREES", one_seed ? 1 : default_trees);
  const bool keep = flag_from_environment("KAVRIN_DIFF_KEEP");

  std::uint64_t failures = 0, changed = 0, reported = 0;
  for (std::uint64_t n = 0; n < trees; ++n) {
    case_outcome outcome;
    try {
      outcome = run_case(first + n, keep);
    } catch (const std::exception& e) {
      outcome.failure = "seed " + std::to_string(first + n) + ": the case could not be made or read: " + e.what();
    }
    if (!outcome.failure.empty() && ++failures <= most_failures_shown)
      ADD_FAILURE() << "the fast build and the reference differ, " << outcome.failure;
    changed += outcome.tree_changed;
    reported += outcome.reported;
    if (trees >= 2000 && (n + 1) % 1000 == 0)
      std::fprintf(stderr, "[differential] %llu of %llu trees, seeds from %llu, %llu differ\n",
                   static_cast<unsigned long long>(n + 1), static_cast<unsigned long long>(trees),
                   static_cast<unsigned long long>(first), static_cast<unsigned long long>(failures));
  }
  if (failures > most_failures_shown)
    ADD_FAILURE() << failures << " of " << trees << " trees differ, seeds " << first << " to " << first + trees - 1
                  << "; the first " << most_failures_shown << " are shown above";
  // Cases that neither change a tree nor report anything would agree trivially.
  if (failures == 0 && trees >= 100) {
    EXPECT_GT(changed * 3, trees) << "too few cases change their tree";
    EXPECT_GT(reported * 10, trees) << "too few cases report a failure";
  }
}

}  // namespace
