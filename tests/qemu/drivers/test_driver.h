// What the QEMU test drivers share: the word of the QEMU command line that
// asks for their test, and lines on COM1 that the test reads.
#pragma once

#include "diag/print.h"
#include "drivers/bare/serial.h"
#include "drivers/lib/driver.h"
#include "platform/qemu/command_line.h"

// True when the -append text holds `word` as a whole word.
inline bool CommandLineHas(const CHAR8* word) {
  UINTN size = 0;
  const auto* text = static_cast<const CHAR8*>(FindGuidHobData(kQemuCommandLineGuid, &size));
  if (text == nullptr) return false;
  UINTN length = 0;
  while (word[length] != 0) ++length;
  for (UINTN at = 0; at + length <= size; ++at) {
    if (at != 0 && text[at - 1] != ' ') continue;
    UINTN i = 0;
    while (i < length && text[at + i] == word[i]) ++i;
    if (i == length && (at + length == size || text[at + length] == ' ' || text[at + length] == 0)) return true;
  }
  return false;
}

template <typename... Arguments>
void Say(const CHAR8* format, Arguments... arguments) {
  CHAR8 line[200];
  line[0] = 0;
  FormatTextVariadic(line, sizeof(line), 0, format, arguments...);
  Com1WriteText(line);
}
