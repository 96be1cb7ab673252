// SPDX-License-Identifier: GPL-3.0-or-later
#include "morse/morse_table.h"

#include "core/program.h"
#include "morse/keying.h"

namespace tonvirke {

// Entries are keyed by UTF-16 code unit and hold only capital letters, digits and some
// punctuation, so lower-case input finds no entry.
const std::array<MorseEntry, 48> MorseTable = {{
    {u'A', ".-"},        {u'B', "-..."},   {u'C', "-.-."},       {u'D', "-.."},
    {u'E', "."},         {u'F', "..-."},   {u'G', "--."},        {u'H', "...."},
    {u'I', ".."},        {u'J', ".---"},   {u'K', "-.-"},        {u'L', ".-.."},
    {u'M', "--"},        {u'N', "-."},     {u'O', "---"},        {u'P', ".--."},
    {u'Q', "--.-"},      {u'R', ".-."},    {u'S', "..."},        {u'T', "-"},
    {u'U', "..-"},       {u'V', "...-"},   {u'W', ".--"},        {u'X', "-..-"},
    {u'Y', "-.--"},      {u'Z', "--.."},   {u'\u00C5', ".--.-"}, {u'\u00C4', ".-.-"},
    {u'\u00D6', "---."}, {u'1', ".----"},  {u'2', "..---"},      {u'3', "...--"},
    {u'4', "....-"},     {u'5', "....."},  {u'6', "-...."},      {u'7', "--..."},
    {u'8', "---.."},     {u'9', "----."},  {u'0', "-----"},      {u'+', ".-.-."},
    {u'*', "...-.-"},    {u'.', ".-.-.-"}, {u',', "--..--"},     {u'-', "-....-"},
    {u'=', "-...-"},     {u'/', "-..-."},  {u'?', "..--.."},     {u'@', ".--.-."},
}};

// This is a linear scan of the 48 entries. The characters are distinct, so the first match is the
// only one.
const MorseEntry* FindMorse(char16_t c) {
  for (const MorseEntry& e : MorseTable) {
    if (e.character == c) return &e;
  }
  return nullptr;
}

void EncodeCharacter(Program& p, char16_t c) {
  // A space sends only the word gap, without the character gap that follows other characters.
  if (c == u' ') {
    p.fx.delay.Wait(p.Timing.WordGapMs);
    return;
  }
  const MorseEntry* entry = FindMorse(c);
  // A character with no entry is skipped entirely, with no tone and no gap.
  if (entry == nullptr) return;
  // Each keyed element has its own element gap after it. The silence after the last element is
  // therefore ElementGapMs plus CharGapMs, for example 60 + 180 = 240 ms with a 60 ms unit.
  for (const char* e = entry->elements; *e != '\0'; ++e) {
    if (*e == '.') {
      KeyDot(p);
    } else {
      KeyDash(p);
    }
  }
  p.fx.delay.Wait(p.Timing.CharGapMs);
}

}  // namespace tonvirke
