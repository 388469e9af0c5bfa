// Fuzz target for the word splitter: arbitrary lines and table sizes, several
// calls in a row so that the private buffer grows and moves between them.
//
// Input: segments separated by NUL bytes; each segment's first byte chooses
// the table size (1 to 200), the rest is the line. After the segments, all
// their lines joined by spaces are split once more, as the longest line.
//
// Each result is compared with a plain reference split of the same line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmd/words.h"

namespace {

bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where each maximal run of non-white bytes begins and how long it is.
struct word_span {
  std::size_t start;
  std::size_t length;
};

std::vector<word_span> reference_words(std::string_view line) {
  std::vector<word_span> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_white(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_white(line[i])) ++i;
    if (i > start) words.push_back({start, i - start});
  }
  return words;
}

std::string_view without_trailing_white(std::string_view s) {
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

void check_split(std::string_view line, int max) {
  // The line and the table in blocks of their exact size, so that a write
  // past either is caught.
  auto text = std::make_unique<char[]>(line.size() + 1);
  std::memcpy(text.get(), line.data(), line.size());
  text[line.size()] = '\0';
  auto table = std::make_unique<char*[]>(static_cast<std::size_t>(max));

  const int count = split_words(text.get(), table.get(), max);

  FUZZ_CHECK(count >= 0 && count <= max, "%d words with a table of %d", count, max);
  FUZZ_CHECK(std::memcmp(text.get(), line.data(), line.size()) == 0 && text[line.size()] == '\0',
             "the caller's line was changed");
  const std::vector<word_span> want = reference_words(line);
  const std::size_t n = static_cast<std::size_t>(count);
  // Once the table is full, the last word takes the rest of the line.
  const std::size_t want_count = std::min(want.size(), static_cast<std::size_t>(max));
  FUZZ_CHECK(n == want_count, "%d words where the line has %zu and the table %d", count, want.size(), max);

  const char* line_begin = text.get();
  const char* line_end = text.get() + line.size();
  const char* previous_end = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const char* word = table[i];
    FUZZ_CHECK(word != nullptr, "word %zu is none", i);
    FUZZ_CHECK(word > line_end || word + std::strlen(word) < line_begin,
               "word %zu lies in the caller's line, not in a private copy", i);
    FUZZ_CHECK(previous_end == nullptr || word > previous_end, "word %zu overlaps the word before it", i);
    const std::string_view got(word);
    previous_end = word + got.size();
    FUZZ_CHECK(!got.empty(), "word %zu is empty", i);

    const bool takes_rest = i + 1 == n && n == static_cast<std::size_t>(max);
    const std::string_view expected =
        takes_rest ? without_trailing_white(line.substr(want[i].start)) : line.substr(want[i].start, want[i].length);
    if (!takes_rest) {
      for (char c : got) FUZZ_CHECK(!is_white(c), "word %zu holds white space", i);
    }
    FUZZ_CHECK(got == expected, "word %zu is \"%.*s\", not \"%.*s\"", i, static_cast<int>(got.size()), got.data(),
               static_cast<int>(expected.size()), expected.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string all_lines;
  int last_max = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i < input.size() && input[i] != '\0') continue;
    std::string_view segment = input.substr(start, i - start);
    start = i + 1;
    const int max = segment.empty() ? 1 : static_cast<unsigned char>(segment[0]) % 200 + 1;
    const std::string_view line = segment.empty() ? segment : segment.substr(1);
    check_split(line, max);
    if (!all_lines.empty()) all_lines += ' ';
    all_lines += line;
    last_max = max;
  }
  check_split(all_lines, last_max);
  return 0;
}
