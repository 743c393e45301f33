// Terminal columns taken by UTF-8 text, and fitting text into a number of columns.
// Pure functions; callable from any thread.
//
// Widths follow wcwidth(3) for the characters a file name or label is likely to
// hold: East Asian Wide and Fullwidth characters (CJK, Hangul, kana, fullwidth forms,
// most emoji) take two columns; combining marks, variation selectors and zero-width
// characters none; everything else one. A byte that is not part of valid UTF-8 counts
// as one column (a terminal shows one replacement mark).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace instrument_classify {

size_t displayWidth(std::string_view text);

// `text` with control characters (below U+0020 and DEL) shown as '?', so that it
// stays on one line.
std::string printable(std::string text);

// `text` when it takes at most `columns` columns; otherwise its beginning and end
// joined by "…" (U+2026, one column), cut at character boundaries (never inside
// a character or before its combining marks), taking at most `columns` columns. Below
// 2 columns gives "…" alone (or "" for 0).
std::string shortenMiddle(std::string_view text, size_t columns);

// Like shortenMiddle, but the end keeps about two thirds of the room: what tells file
// names apart ("Track 01.mp3", "Track 11.mp3") usually sits at their end.
std::string shortenKeepingEnd(std::string_view text, size_t columns);

// `text` when it takes at most `columns` columns; otherwise its beginning and "…",
// taking at most `columns` columns.
std::string shortenAtEnd(std::string_view text, size_t columns);

// `text` followed (or, with alignRight, preceded) by spaces up to `columns` columns.
std::string padded(std::string_view text, size_t columns, bool alignRight = false);

}  // namespace instrument_classify
