// The word splitter: one names-file line into words separated by white space.
#pragma once

// Fills table with at most max (>= 1) words and returns how many. Once max
// words have begun, the last one takes the rest of the line, inner white space
// kept. The words live in the splitter's own buffer until the next call.
int split_words(const char* line, char** table, int max);
