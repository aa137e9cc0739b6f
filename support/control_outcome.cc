/*
 * Shares command outcomes between two processes through a small mapped file, without locks. The
 * service calls BeginCycle, Answer for a command and EndCycle in that order; a reader maps the
 * same file read-only and compares the cycle counters with what LastAnswer returns. Each answer
 * carries a version number, by which the reader detects a copy mixed from two writes and repeats
 * it. The counters and answers may be used only once Made() is true or Open has returned kOk.
 */
#include "support/control_outcome.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "support/owned_file.h"
#include "support/system_call.h"

namespace ferlux {
namespace {

int Index(ControlSignal command) { return static_cast<int>(command); }

}  // namespace

std::string OutcomeRecordPath(const std::string& instance) {
  if (instance.empty()) return "/dev/shm/ferlux.outcome";
  return "/dev/shm/ferlux-" + instance + ".outcome";
}

OutcomeRecord::OutcomeRecord(const std::string& path) : path_(path) {
  std::string refusal;
  const int fd = CreateExclusively(path, O_RDWR, 0600, &refusal);
  if (fd < 0) {
    failure_ = !refusal.empty() ? refusal : "\"" + path + "\": " + std::strerror(errno);
    return;
  }
  void* mapping = MAP_FAILED;
  // The file needs its full size first, since touching mapped pages past its end raises SIGBUS. If
  // ftruncate fails, mapping stays MAP_FAILED, so the checks below cover both failures.
  if (::ftruncate(fd, sizeof(OutcomeLayout)) == 0) {
    mapping = ::mmap(nullptr, sizeof(OutcomeLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // errno is read before the close, which may change it.
  if (mapping == MAP_FAILED) failure_ = "\"" + path + "\": " + std::strerror(errno);
  ::close(fd);
  if (mapping == MAP_FAILED) {
    ::unlink(path.c_str());
    return;
  }
  // The file's zero bytes are a valid layout of zeros; constructing it in
  // place makes the atomics objects of their own.
  layout_ = new (mapping) OutcomeLayout{};
  // Stored last: a reader that loads this value with acquire also sees the constructed layout, and
  // one that comes earlier finds 0 and reports kMissing.
  layout_->magic.store(OutcomeLayout::kMagic, std::memory_order_release);
}

OutcomeRecord::~OutcomeRecord() {
  if (layout_ == nullptr) return;
  ::munmap(layout_, sizeof(OutcomeLayout));
}

void OutcomeRecord::BeginCycle() {
  // Numbers start at 1, which leaves 0 in an answer free to mean that there is none.
  cycle_ = layout_->cycles_begun.load(std::memory_order_relaxed) + 1;
  // Before the posts are read: a -S that sees this number after its post
  // knows that the next cycle reads its post.
  layout_->cycles_begun.store(cycle_, std::memory_order_seq_cst);
}

void OutcomeRecord::Answer(ControlSignal command, const CommandOutcome& outcome) {
  OutcomeLayout::Answer& answer = layout_->answers[Index(command)];
  const std::uint64_t version = answer.version.load(std::memory_order_relaxed);
  // Version 4 becomes 5 here and 6 at the end. The fence keeps the stores below from being seen
  // ahead of the odd version. Loading and storing instead of an atomic increment relies on a
  // single writing thread.
  answer.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  answer.cycle.store(cycle_, std::memory_order_relaxed);
  answer.status.store(outcome.status, std::memory_order_relaxed);
  std::size_t i = 0;
  // i + 1 leaves room for the terminator, so a reason of 300 characters is cut to 239. Older
  // characters behind the terminator stay but are not read.
  for (; i + 1 < answer.reason.size() && i < outcome.reason.size(); ++i) {
    answer.reason[i].store(outcome.reason[i], std::memory_order_relaxed);
  }
  answer.reason[i].store('\0', std::memory_order_relaxed);
  answer.version.store(version + 2, std::memory_order_release);
}

// The release store makes this cycle's answers visible to a reader that sees its number in
// CyclesDone.
void OutcomeRecord::EndCycle() { layout_->cycles_done.store(cycle_, std::memory_order_release); }

void OutcomeRecord::Remove() { ::unlink(path_.c_str()); }

OutcomeReader::Opened OutcomeReader::Open(const std::string& path, uid_t owner,
                                          OutcomeReader& reader) {
  const int fd =
      RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return errno == EACCES ? Opened::kDenied : Opened::kMissing;
  struct stat status {};
  // fstat looks at the opened file and not at the path again, so the file checked is the one
  // mapped. The size test keeps reads of the layout inside the file.
  const bool trusted = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                       status.st_uid == owner && (status.st_mode & 077) == 0 &&
                       status.st_size >= static_cast<off_t>(sizeof(OutcomeLayout));
  if (!trusted) {
    ::close(fd);
    return Opened::kUntrusted;
  }
  void* mapping = ::mmap(nullptr, sizeof(OutcomeLayout), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return Opened::kMissing;
  reader.layout_ = static_cast<const OutcomeLayout*>(mapping);
  if (reader.layout_->magic.load(std::memory_order_acquire) != OutcomeLayout::kMagic) {
    // layout_ is already set, so the reader's destructor unmaps the file.
    return Opened::kMissing;
  }
  return Opened::kOk;
}

OutcomeReader::~OutcomeReader() {
  if (layout_ != nullptr) ::munmap(const_cast<OutcomeLayout*>(layout_), sizeof(OutcomeLayout));
}

std::uint64_t OutcomeReader::CyclesBegun() const {
  return layout_->cycles_begun.load(std::memory_order_seq_cst);
}

std::uint64_t OutcomeReader::CyclesDone() const {
  return layout_->cycles_done.load(std::memory_order_acquire);
}

std::optional<CommandOutcome> OutcomeReader::LastAnswer(ControlSignal command) const {
  const OutcomeLayout::Answer& answer = layout_->answers[Index(command)];
  for (;;) {
    const std::uint64_t before = answer.version.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    CommandOutcome outcome;
    const std::uint64_t cycle = answer.cycle.load(std::memory_order_relaxed);
    outcome.status = answer.status.load(std::memory_order_relaxed);
    for (const std::atomic<char>& c : answer.reason) {
      const char value = c.load(std::memory_order_relaxed);
      if (value == '\0') break;
      outcome.reason += value;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    // A changed version means that a write overlapped the copy, as when before was 4 and the
    // version is now 6; the copy is dropped and taken again. The fence keeps the copying loads
    // ahead of this check.
    if (answer.version.load(std::memory_order_relaxed) != before) continue;
    if (cycle == 0) return std::nullopt;
    return outcome;
  }
}

}  // namespace ferlux
