// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/files/text_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QFile>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace tonvirke {

namespace {

// What a save calls its temporary file beside the target; a save cut short (the process killed)
// leaves one behind, which the next save removes.
constexpr char kTemporaryMark[] = ".saving-";
constexpr std::size_t kTemporaryRandom = 6;

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; false when the close reported an error (written data that did not arrive).
  bool Close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Accepts only regular files, decided before anything opens the name (opening a serial port
// raises its DTR line), opens without blocking, and takes the lock.
UniqueFd OpenLocked(const QByteArray& path, int flags, mode_t mode = 0666) {
  struct stat st {};
  if (::stat(path.constData(), &st) == 0 ? !S_ISREG(st.st_mode)
                                         : (errno != ENOENT || (flags & O_CREAT) == 0)) {
    return {};
  }
  UniqueFd fd(::open(path.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return {};
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The file a name finally leads to, through any symbolic links (it need not exist yet).
QByteArray FollowLinks(QByteArray path) {
  for (int depth = 0; depth < 40; ++depth) {
    char target[4096];
    const ssize_t n = ::readlink(path.constData(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return path;
    const QByteArray link(target, n);
    const qsizetype slash = path.lastIndexOf('/');
    path = link.startsWith('/') || slash < 0 ? link : path.left(slash + 1) + link;
  }
  return path;
}

// What a file made now gets, read without changing the process's umask (other threads run).
mode_t CreationMode() {
  QFile status(QStringLiteral("/proc/self/status"));
  mode_t mask = 022;
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("Umask:"))
        mask = static_cast<mode_t>(line.mid(6).trimmed().toUInt(nullptr, 8));
    }
  }
  return 0666 & ~mask;
}

bool WriteAll(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= n;
  }
  return true;
}

class ReadFile final : public TextFile {
 public:
  ReadFile(UniqueFd fd, QByteArray bytes) : fd_(std::move(fd)), bytes_(std::move(bytes)) {}
  ~ReadFile() override { Close(); }

  bool AtEnd() override { return pos_ >= bytes_.size(); }

  QString ReadLine() override {
    const char* data = bytes_.constData();
    const qsizetype size = bytes_.size();
    const qsizetype start = pos_;
    const char* end = std::find_if(data + start, data + size,
                                   [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    pos_ = end - data;
    // A byte-order mark is kept as a character: it is not part of the file format.
    QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                                      QStringConverter::Flag::Stateless);
    QString line = decode(QByteArrayView(data + start, pos_ - start));
    if (pos_ < size) {
      const char lineEnd = data[pos_++];
      if (lineEnd == '\r' && pos_ < size && data[pos_] == '\n') ++pos_;
    }
    return line;
  }

  void Write(const QString&) override {}
  void WriteLine(const QString&) override {}

  bool Close() override {
    fd_.Close();
    return true;
  }

 private:
  UniqueFd fd_;
  QByteArray bytes_;
  qsizetype pos_ = 0;
};

// Collects the text and hands it to the file system at Close.
class WriteFile : public TextFile {
 public:
  bool AtEnd() override { return true; }
  QString ReadLine() override { return {}; }
  void Write(const QString& text) override { pending_ += text.toUtf8(); }
  void WriteLine(const QString& text) override {
    Write(text);
    pending_ += "\r\n";
  }

 protected:
  QByteArray pending_;
};

class AppendFile final : public WriteFile {
 public:
  AppendFile(UniqueFd fd, QByteArray createdPath)
      : fd_(std::move(fd)), createdPath_(std::move(createdPath)) {
    struct stat st {};
    sizeBefore_ = ::fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
  }
  ~AppendFile() override { Close(); }
  bool Close() override {
    if (!fd_) return ok_;
    ok_ = WriteAll(fd_.get(), pending_) && ::fsync(fd_.get()) == 0;
    // What could not be written completely is taken off again: the file stays as it was.
    if (!ok_ && createdPath_.isEmpty() && sizeBefore_ >= 0 &&
        ::ftruncate(fd_.get(), sizeBefore_) == 0) {
      ::fsync(fd_.get());
    }
    ok_ = fd_.Close() && ok_;
    // A file made here that could not be written is not left behind empty or half-written.
    if (!ok_ && !createdPath_.isEmpty()) ::unlink(createdPath_.constData());
    return ok_;
  }

 private:
  UniqueFd fd_;
  QByteArray createdPath_;
  off_t sizeBefore_ = -1;
  bool ok_ = false;
};

// Replaces the target once the new text is completely written: into a temporary file beside it
// that takes the old file's mode and owner, synced, then renamed over it. Where no temporary
// file can be made (a folder the user may not write to) or the file has other names (hard
// links), the file is rewritten in place instead, synced, and put back as it was if that fails.
class ReplaceFile final : public WriteFile {
 public:
  ReplaceFile(UniqueFd lock, QByteArray target, std::optional<struct stat> old)
      : lock_(std::move(lock)), target_(std::move(target)), old_(old) {}
  ~ReplaceFile() override { Close(); }
  bool Close() override {
    if (closed_) return ok_;
    closed_ = true;
    RemoveStaleTemporaries();
    bool tried = false;
    if (!old_ || old_->st_nlink <= 1) ok_ = ReplaceByRename(tried);
    if (!tried && old_) ok_ = RewriteInPlace();
    lock_.Close();
    return ok_;
  }

 private:
  bool ReplaceByRename(bool& tried) {
    QByteArray temp = target_ + kTemporaryMark + QByteArray(kTemporaryRandom, 'X');
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS)) return false;
    tried = true;
    if (!fd) return false;
    ::fchmod(fd.get(), old_ ? old_->st_mode & 07777 : CreationMode());
    if (old_ && (old_->st_uid != ::geteuid() || old_->st_gid != ::getegid())) {
      // A file of another owner that the process may not give away is rewritten in place, so
      // that it keeps its owner (and its owner keeps the right to write it).
      if (::fchown(fd.get(), old_->st_uid, old_->st_gid) != 0) {
        fd.Close();
        ::unlink(temp.constData());
        tried = false;
        return false;
      }
      ::fchmod(fd.get(), old_->st_mode & 07777);
    }
    bool ok = WriteAll(fd.get(), pending_) && ::fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && ::rename(temp.constData(), target_.constData()) == 0;
    if (!ok) ::unlink(temp.constData());
    return ok;
  }

  bool RewriteInPlace() {
    UniqueFd file(::open(target_.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return false;
    const int fd = file.get();
    QByteArray before;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, before.size())) > 0) before.append(buffer, n);
    bool ok = n == 0 && WriteAt(fd, pending_) && ::ftruncate(fd, pending_.size()) == 0 &&
              ::fsync(fd) == 0;
    if (!ok && n == 0) {
      WriteAt(fd, before);
      if (::ftruncate(fd, before.size()) == 0) ::fsync(fd);
    }
    ok = file.Close() && ok;
    return ok;
  }

  static bool WriteAt(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::pwrite(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += n;
    }
    return true;
  }

  // Temporary files of saves that were cut short: ours by their name and owner.
  void RemoveStaleTemporaries() const {
    const qsizetype slash = target_.lastIndexOf('/');
    const QByteArray folder =
        slash < 0 ? QByteArray(".") : target_.left(std::max<qsizetype>(slash, 1));
    const QByteArray prefix = (slash < 0 ? target_ : target_.mid(slash + 1)) + kTemporaryMark;
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.constData()));
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      const QByteArray name(entry->d_name);
      if (!name.startsWith(prefix) ||
          name.size() != prefix.size() + static_cast<qsizetype>(kTemporaryRandom)) {
        continue;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
      }
    }
  }

  UniqueFd lock_;
  QByteArray target_;
  std::optional<struct stat> old_;
  bool closed_ = false;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<TextFile> LocalTextFiles::OpenRead(const QString& name) {
  UniqueFd fd = OpenLocked(QFile::encodeName(name), O_RDONLY);
  if (!fd) return nullptr;
  QByteArray bytes;
  char buffer[65536];
  while (bytes.size() < LocalTextFiles::kLargestRead) {
    const ssize_t n =
        ::read(fd.get(), buffer,
               std::min<std::size_t>(sizeof buffer, LocalTextFiles::kLargestRead - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return std::make_unique<ReadFile>(std::move(fd), std::move(bytes));
}

std::unique_ptr<TextFile> LocalTextFiles::Create(const QString& name) {
  // A link is written through to the file it leads to, which keeps its name and its links.
  const QByteArray target = FollowLinks(QFile::encodeName(name));
  struct stat st {};
  std::optional<struct stat> old;
  if (::stat(target.constData(), &st) == 0) {
    // A read-only file stays as it is, although the folder would allow replacing it.
    if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0) {
      return nullptr;
    }
    old = st;
  } else if (errno != ENOENT) {
    return nullptr;
  }
  // The old file is held while it is replaced; a new one appears only once complete.
  UniqueFd lock = old ? OpenLocked(target, O_RDONLY) : UniqueFd();
  if (old && !lock) return nullptr;
  return std::make_unique<ReplaceFile>(std::move(lock), target, old);
}

std::unique_ptr<TextFile> LocalTextFiles::OpenAppend(const QString& name) {
  const QByteArray path = FollowLinks(QFile::encodeName(name));
  if (UniqueFd fd = OpenLocked(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND)) {
    return std::make_unique<AppendFile>(std::move(fd), path);
  }
  UniqueFd fd = OpenLocked(path, O_WRONLY | O_APPEND);
  if (!fd) return nullptr;
  return std::make_unique<AppendFile>(std::move(fd), QByteArray());
}

}  // namespace tonvirke
