// The DOS side of search and lookup that both hosts share: search patterns,
// the order of entries, paths inside a search, the typed spelling, the last
// directory, and the out-of-memory guard of the services.
#include "platform/search_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_code.h"
#include "platform/service_guard.h"

namespace {

TEST(SearchCoreTest, PatternGivesTheDirectoryItSearches) {
  struct row {
    const char* pattern;
    int code;         // 0, or the code the pattern fails with
    const char* dir;  // when code is 0
  };
  const row rows[] = {
      {"c:\\work\\*.*", 0, "c:\\work\\"},
      {"old\\sub\\*", 0, "old\\sub\\"},
      {"a/b/*.*", 0, "a/b/"},
      {"old/sub\\*.*", 0, "old/sub\\"},
      {"\\*.*", 0, "\\"},
      {"*.*", 0, "."},
      {"*", 0, "."},
      {"old\\*.txt", 2, nullptr},
      {"old\\?.*", 2, nullptr},
      {"old\\**", 2, nullptr},
      {"old\\*.*\\", 2, nullptr},
      {"old\\", 2, nullptr},
      {"old", 2, nullptr},
      {"", 2, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.pattern);
    std::string_view dir = "untouched";
    EXPECT_EQ(search_directory_of(r.pattern, &dir), r.code);
    if (r.code == 0) {
      EXPECT_EQ(dir, r.dir);
    }
  }
}

TEST(SearchCoreTest, DotsFirstThenUnsignedBytewiseOrder) {
  std::vector<const char*> names = {"b", "\xC3\xA9", "..", "_", ".a", "A", "a", ".", "..a", "B", "~"};
  std::sort(names.begin(), names.end(), listed_before);
  const std::vector<std::string> want = {".", "..", "..a", ".a", "A", "B", "_", "a", "b", "~", "\xC3\xA9"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), want);
  // A strict order: nothing comes before itself.
  for (const char* name : names) EXPECT_FALSE(listed_before(name, name)) << name;
}

TEST(SearchCoreTest, EveryPairIsOrderedByDotRankThenUnsignedBytes) {
  // Names that part at their first byte, at a later one, or not at all, with
  // and without leading dots and high bytes on either side, and long common
  // beginnings.
  const std::vector<std::string> names = {".", "..", "...", ".a", "..a", "-", "/", "0", "A", "Ab", "Aa",
                                          "a", "ab", "abc", "abd", "\x7F", "\x80", "\xC3\xA9", "\xFF", "\xFF" "a",
                                          // parting before, at and after the sixteenth byte
                                          "ppppppppppppppp", "pppppppppppppppp", "ppppppppppppppppp",
                                          "pppppppppppppppa", "pppppppppppppppq", "ppppppppppppppppa",
                                          "ppppppppppppppppq", "pppppppppppppppppppppp\xFF"};
  const auto rank = [](const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      SCOPED_TRACE(a + " | " + b);
      const bool want = rank(a) != rank(b) ? rank(a) < rank(b)
                                           : std::lexicographical_compare(
                                                 a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                                                   return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                                 });
      EXPECT_EQ(listed_before(a.c_str(), b.c_str()), want);
    }
  }
}

TEST(SearchCoreTest, NamesInOneBlockAreOrderedAsAlone) {
  // Names that part at, before and after each eight-byte boundary, end
  // there, or hold bytes 0x01 and 0x80 and above next to where another ends.
  const std::vector<std::string> names = {".", "..", ".a", "a", "abcdefg", "abcdefgh", "abcdefghi", "abcdefgi",
                                          "abcdefgh\x01", "abcdefg\x01", "abcdefg\x80", "abcdefg\xFF", "abcdefgH",
                                          "abcdefghabcdefgh", "abcdefghabcdefg", "abcdefghabcdefgha",
                                          "abcdefghabcdefgi", "\x01\x01\x01\x01\x01\x01\x01\x01\x01",
                                          "\x01\x01\x01\x01\x01\x01\x01\x01", "\x80\x80\x80\x80\x80\x80\x80\x80",
                                          "\x80\x80\x80\x80\x80\x80\x80", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", "b",
                                          // parting past eight bytes at a dot, which ranks nothing there
                                          "abcdefgh.", "abcdefgh..", "abcdefgh.-", ".-", ".\x01",
                                          // the same name twice: what follows either may not part them
                                          "abcdefg"};
  // Laid out in both orders, every name lies once near the block's end
  // (too close for eight bytes at a time) and once far from it.
  for (const bool reversed : {false, true}) {
    std::string block;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < names.size(); ++i) {
      at.push_back(block.size());
      block += names[reversed ? names.size() - 1 - i : i];
      block += '\0';
    }
    if (reversed) std::reverse(at.begin(), at.end());
    const char* end = block.data() + block.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (std::size_t j = 0; j < names.size(); ++j) {
        SCOPED_TRACE(names[i] + " | " + names[j]);
        const char* a = block.data() + at[i];
        const char* b = block.data() + at[j];
        const bool want = listed_before(names[i].c_str(), names[j].c_str());
        EXPECT_EQ(listed_before_in_block(a, b, end), want);
        // The keyed order a large directory is sorted in.
        const std::uint64_t ka = listing_key(a), kb = listing_key(b);
        EXPECT_EQ(ka != kb ? ka < kb : listed_before_past_key(ka, a, b, end), want);
      }
    }
  }
}

TEST(SearchCoreTest, NamesAreHandedOutInOrderThenNoMore) {
  const char* names[] = {".", "..", "f"};
  find_record record;
  std::size_t next = 0;
  for (const char* want : names) {
    ASSERT_EQ(hand_out_next(&record, &next, 3, [&](std::size_t i) { return names[i]; }), 0);
    EXPECT_STREQ(record.name, want);
  }
  for (int again = 0; again < 2; ++again) {
    error_code = 0;
    EXPECT_EQ(hand_out_next(&record, &next, 3, [&](std::size_t i) { return names[i]; }), find_no_more);
    EXPECT_EQ(record.name, nullptr);
    EXPECT_EQ(error_code, 2);
  }
}

TEST(SearchCoreTest, ClosingASearchClosesThoseInsideItInnermostFirst) {
  struct search {
    int id;
  };
  std::vector<std::unique_ptr<search>> open;
  std::vector<int> closed;
  const auto pop = [&] {
    closed.push_back(open.back()->id);
    open.pop_back();
  };
  for (int id = 1; id <= 4; ++id) open.push_back(std::make_unique<search>(search{id}));
  const search* second = open[1].get();
  const search* innermost = open[3].get();
  search elsewhere{9};

  EXPECT_FALSE(close_searches_through(open, &elsewhere, pop));
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(close_searches_through(open, innermost, pop));
  EXPECT_EQ(closed, (std::vector<int>{4}));
  EXPECT_TRUE(close_searches_through(open, second, pop));
  EXPECT_EQ(closed, (std::vector<int>{4, 3, 2}));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->id, 1);
  EXPECT_TRUE(close_searches_through(open, open[0].get(), pop));
  EXPECT_EQ(closed, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_TRUE(open.empty());
}

TEST(SearchCoreTest, UnspellableNamesAreTheSameAsStringsAndAsViews) {
  const std::pair<const char*, bool> rows[] = {
      {"plain", false}, {"", false}, {".", false}, {"..", false}, {"with space", false}, {"\xC3\xA9", false},
      {"a\\b", true}, {"a/b", true}, {"a?", true}, {"*", true}, {"\\", true}, {"end/", true},
  };
  for (const auto& [name, unspellable] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_unspellable_name(name), unspellable);
    EXPECT_EQ(is_unspellable_name(std::string_view(name)), unspellable);
  }
}

TEST(SearchCoreTest, PathsInsideTheInnermostSearch) {
  struct row {
    const char* key;
    const char* path;
    int result;        // 1: its entry, 0: another path, -1: a name no DOS path spells
    const char* name;  // when 1
  };
  const row rows[] = {
      {"OLD\\SUB", "OLD\\SUB\\f.txt", 1, "f.txt"},
      {"OLD\\SUB", "OLD\\SUB\\.hidden", 1, ".hidden"},
      {"OLD\\SUB", "OLD\\SUB\\...", 1, "..."},
      {"OLD\\", "OLD\\\\f", 1, "f"},  // an operand with its separator: the walk doubles it
      {"OLD\\SUB", "OLD\\SUB", 0, nullptr},
      {"OLD\\SUB", "OLD\\SUB\\", 0, nullptr},
      {"OLD\\SUB", "OLD\\SUBX\\f", 0, nullptr},
      {"OLD\\SUB", "OLD\\SU", 0, nullptr},
      {"OLD\\SUB", "OLD\\SUC\\f", 0, nullptr},  // the key but for its last byte
      {"OLD\\SUB", "PLD\\SUB\\f", 0, nullptr},  // the key but for its first byte
      {"OLD\\SUB", "old\\sub\\f", 0, nullptr},  // the key as the walk spells it, byte for byte
      {"OLD\\SUB", "OLD\\SUB/f", 0, nullptr},
      {"OLD\\SUB", "OLD\\SUB\\.", 0, nullptr},
      {"OLD\\SUB", "OLD\\SUB\\..", 0, nullptr},
      {"OLD\\SUB", "OLD\\SUB\\a\\b", -1, nullptr},
      {"OLD\\SUB", "OLD\\SUB\\a/b", -1, nullptr},
      {"OLD\\SUB", "OLD\\SUB\\a?", -1, nullptr},
      {"OLD\\SUB", "OLD\\SUB\\*", -1, nullptr},
      {"OLD\\SUB", "OLD\\SUB\\\\f", -1, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " | " + r.path);
    error_code = 0;
    std::string_view name = "untouched";
    EXPECT_EQ(name_in_search(r.path, r.key, &name), r.result);
    if (r.result == 1) {
      EXPECT_EQ(name, r.name);
    }
    if (r.result == -1) {
      EXPECT_EQ(error_code, 2);
    }
    // The measured form gives the same answers.
    error_code = 0;
    std::string_view measured_name = "untouched";
    EXPECT_EQ(name_in_search(std::string_view(r.path), r.key, &measured_name), r.result);
    if (r.result == 1) {
      EXPECT_EQ(measured_name, r.name);
    }
    if (r.result == -1) {
      EXPECT_EQ(error_code, 2);
    }
  }
}

TEST(SearchCoreTest, RewrittenFormOfATypedSpelling) {
  struct row {
    const char* path;
    const char* typed;
    bool same;
  };
  const row rows[] = {
      {"README", "readme", true},
      {"README", "ReadMe", true},
      {"OLD\\SUB", "old/sub", true},
      {"OLD\\SUB", "old\\sub", true},
      {"old/sub", "old/sub", true},  // a names-file word: given unchanged
      {"\xC3\x84", "\xC3\x84", true},
      {"OLD\\SUB", "old//sub", false},  // the rewrite keeps every byte in its place
      {"OLD\\", "old", false},
      {"OLD", "old\\", false},
      {"README", "readm", false},
      {"\xC3\x84", "\xC3\xA4", false},  // only ASCII letters have case
      {"@", "`", false},
      {"[", "{", false},
      {"A", "B", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " | " + r.typed);
    EXPECT_EQ(is_rewritten_form(r.path, r.typed), r.same);
  }
}

TEST(SearchCoreTest, TypedSpellingAnswersOnlyForItsRewrittenForm) {
  typed_spelling_note("old/Sub");
  const std::string* typed = typed_spelling_of("OLD\\SUB");
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(*typed, "old/Sub");
  EXPECT_EQ(typed_spelling_of("OLD\\SUB\\F"), nullptr);  // a path the walk built below it
  EXPECT_EQ(typed_spelling_of("OLD\\SUX"), nullptr);

  typed_spelling_note("next");
  EXPECT_EQ(typed_spelling_of("OLD\\SUB"), nullptr);
  EXPECT_NE(typed_spelling_of("NEXT"), nullptr);

  typed_spelling_note(nullptr);
  EXPECT_EQ(typed_spelling_of("NEXT"), nullptr);

  typed_spelling_note("");
  EXPECT_NE(typed_spelling_of(""), nullptr);
  typed_spelling_forget();
  EXPECT_EQ(typed_spelling_of(""), nullptr);
}

TEST(SearchCoreTest, LastDirectoryFoundOutsideASearch) {
  const search_key none;
  const search_key open{4, "ELSE", "else"};
  last_dir_note(0, "OLD\\Sub");
  bool in_search = true;
  const std::string* meant = last_dir_meant("old\\sub\\", none, &in_search);
  ASSERT_NE(meant, nullptr);
  EXPECT_EQ(*meant, "OLD\\Sub");
  EXPECT_FALSE(in_search);
  EXPECT_NE(last_dir_meant("old/sub\\", none, &in_search), nullptr);
  EXPECT_EQ(last_dir_meant("old\\su\\", none, &in_search), nullptr);
  EXPECT_EQ(last_dir_meant("old\\sub\\x\\", none, &in_search), nullptr);
  // Found outside a search, it cannot be what a pattern means inside one.
  EXPECT_EQ(last_dir_meant("old\\sub\\", open, &in_search), nullptr);
  last_dir_forget();
  EXPECT_EQ(last_dir_meant("old\\sub\\", none, &in_search), nullptr);
}

TEST(SearchCoreTest, LastDirectoryFoundInsideASearch) {
  const search_key top{7, "OLD\\Sub", "old\\sub"};
  last_dir_note(7, "Deep");
  struct row {
    search_key innermost;
    const char* dir;
    bool meant;
  };
  const row rows[] = {
      {top, "old\\sub\\deep\\", true},
      {top, "old\\sub\\deep", true},
      {top, "OLD\\SUB\\DEEP\\", true},  // not folded: compared the long way
      {top, "old/sub/deep/", true},
      {top, "old\\sub\\deeper\\", false},
      {top, "old\\sub\\dee\\", false},
      {top, "old\\sux\\deep\\", false},
      {top, "old\\subdeep\\", false},
      {top, "deep\\", false},
      {{8, "OLD\\Sub", "old\\sub"}, "old\\sub\\deep\\", false},  // another search, the same path
      {{}, "old\\sub\\deep\\", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.dir);
    bool in_search = false;
    const std::string* meant = last_dir_meant(r.dir, r.innermost, &in_search);
    EXPECT_EQ(meant != nullptr, r.meant);
    EXPECT_EQ(in_search, r.meant);
    if (meant) {
      EXPECT_EQ(*meant, "Deep");
    }
  }
  last_dir_forget();
}

// Counts the live instances, to show that a failed service leaves none.
struct counted {
  static inline int live = 0;
  counted() { ++live; }
  ~counted() { --live; }
  counted(const counted&) = delete;
  counted& operator=(const counted&) = delete;
};

TEST(SearchCoreTest, GuardTurnsAFailedAllocationIntoCode12) {
  int undone = 0;
  error_code = 0;
  const int r = without_memory_fails(
      [] {
        counted held;
        std::vector<counted> more(3);
        throw std::bad_alloc();
        return 0;
      },
      [&] { ++undone; });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(error_code, 12);
  EXPECT_EQ(undone, 1);
  EXPECT_EQ(counted::live, 0);
}

TEST(SearchCoreTest, GuardPassesResultsThrough) {
  struct row {
    int result;
    int code;
  };
  for (const row r : {row{0, 0}, row{-1, 5}, row{7, 0}, row{find_no_more, 2}}) {
    int undone = 0;
    error_code = 0;
    const int got = without_memory_fails(
        [&] {
          error_code = r.code;
          return r.result;
        },
        [&] { ++undone; });
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(error_code, r.code);
    EXPECT_EQ(undone, 0);
  }
  error_code = 0;
  EXPECT_EQ(without_memory_fails([]() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(error_code, 12);
}

}  // namespace
