// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Runs a test inside a fresh temporary directory, the way the keyer runs in its working folder.

#include <gtest/gtest.h>
#include <unistd.h>
#include <QByteArray>
#include <QString>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tonvirke {

class InTempDir : public testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array; if it fails,
    // ASSERT_NE ends SetUp before any directory change.
    char pattern[] = "/tmp/tonvirke-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Returns to the earlier folder first, so the process is not left inside the directory being
    // removed.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  static void WriteBytes(const char* name, const QByteArray& bytes) {
    // Binary mode writes the bytes unchanged, with no line-end translation, and truncates any
    // existing file.
    std::ofstream(name, std::ios::binary).write(bytes.constData(), bytes.size());
  }
  static QByteArray ReadBytes(const char* name) {
    std::ifstream in(name, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
  }
  // Protected so tests can look into the folder itself, for instance to count what is left in it.
  std::filesystem::path dir_;

 private:
  std::filesystem::path old_;
};

}  // namespace tonvirke
