// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "platform/facilities.h"

namespace tonvirke {

// Text files on the local file system: UTF-8, an advisory exclusive lock while open.
// A created file replaces the old one only once it is completely written (rename), so a failed
// write never leaves a half-written file behind.
class LocalTextFiles final : public TextFiles {
 public:
  // A file is read up to here and no further: every field of a settings file written by the
  // keyer fits many times over, and a huge file cannot stall the start or fill the memory.
  static constexpr qsizetype kLargestRead = qsizetype{32} << 20;

  std::unique_ptr<TextFile> OpenRead(const QString& name) override;
  std::unique_ptr<TextFile> Create(const QString& name) override;
  std::unique_ptr<TextFile> OpenAppend(const QString& name) override;
};

}  // namespace tonvirke
