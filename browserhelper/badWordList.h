#pragma once
// The language check's word list: a trie built at compile time from
// badWordList.txt (see badWordList.SOURCE), one node per prefix, 26 links a
// node, the root no word end.
#include <cstddef>

#include "foundation/WideString.h"

namespace vel::bho {

// True, with the first listed word of `text` as written there (cut to
// capacity - 1 units), when a whole word of the text is on the list. Words
// are runs of letters (accented ones included); a run with a letter outside
// a to z never matches, and neither do prefixes or longer words.
bool findBadWord(wstr_view text, wstr& wordOut, size_t capacity = 260);

// Number of words on the list; for tests.
size_t badWordCount();

}  // namespace vel::bho
