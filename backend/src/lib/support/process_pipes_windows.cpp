#include "support/process_pipes_windows.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "support/process_calls_windows.h"

namespace mirevale::process::detail {
namespace {

constexpr DWORD kReadChunk = 64 * 1024;
// Written a piece at a time, so that a large input never sits in one request.
constexpr std::size_t kWriteChunk = 1024 * 1024;
// Read after the child has ended: what it left in a pipe is far less; a
// grandchild that keeps writing must not hold the run.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;

// Cancels the overlapped read or write in flight on `pipe`, if any, and waits
// until the system no longer uses `overlapped` or the buffer behind it.
void cancel_pending(HANDLE pipe, OVERLAPPED& overlapped, bool& pending) {
    if (!pending) return;
    CancelIoEx(pipe, &overlapped);
    DWORD n = 0;
    GetOverlappedResult(pipe, &overlapped, &n, TRUE);
    pending = false;
}

}  // namespace

std::optional<Pipe> make_pipe(bool child_reads, DWORD& error) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\mirevale-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    Pipe pipe;
    const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    pipe.ours = Handle(CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                        kReadChunk, kReadChunk, 0, nullptr));
    if (!pipe.ours) {
        error = GetLastError();
        return std::nullopt;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const DWORD access = child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    pipe.theirs = Handle(CreateFileW(name.c_str(), access, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!pipe.theirs) {
        error = GetLastError();
        return std::nullopt;
    }
    return pipe;
}

Handle open_null(bool for_writing) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr));
}

Handle forwarded(DWORD which) {
    const HANDLE own = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return Handle(copy);
    }
    return open_null(true);
}

Reader::Reader(Handle pipe, const std::function<bool(std::string_view)>* sink, std::string* into)
    : pipe_(std::move(pipe)),
      event_(system_calls().create_event(nullptr, TRUE, FALSE, nullptr)),
      sink_(sink),
      into_(into),
      buffer_(kReadChunk),
      error_(event_ ? 0 : GetLastError()) {}

void Reader::start() {
    while (open_ && !pending_) {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        // Finished at once or not, the event is set when it is done.
        if (ReadFile(pipe_.get(), buffer_.data(), kReadChunk, nullptr, &overlapped_) ||
            GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
        } else {
            open_ = false;  // ERROR_BROKEN_PIPE: every writer has gone
        }
    }
}

bool Reader::finish(bool wait) {
    if (!pending_) return true;
    DWORD n = 0;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, wait ? TRUE : FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
        pending_ = false;
        open_ = false;
        return true;
    }
    pending_ = false;
    deliver(std::string_view(buffer_.data(), n));
    start();
    return true;
}

void Reader::drain() {
    // Only what is read from here on counts against the limit: a run
    // that read 16 MiB while the child lived must still get its tail.
    drained_ = 0;
    while (open_ && drained_ < kDrainLimit) {
        if (finish(false) && !pending_) break;
        if (!pending_) continue;
        DWORD available = 0;
        if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
            finish(true);  // broken: the read ends with it
            continue;
        }
        if (available > 0) {
            finish(true);
            continue;
        }
        // Nothing left: the pending read is called off. It may have
        // taken bytes just before; they are handed on all the same.
        CancelIoEx(pipe_.get(), &overlapped_);
        DWORD n = 0;
        const bool got = GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE) != 0;
        pending_ = false;
        if (!got || n == 0) break;
        deliver(std::string_view(buffer_.data(), n));
        start();
    }
    abandon();
}

void Reader::deliver(std::string_view piece) {
    drained_ += piece.size();
    if (piece.empty() || refused_) return;
    if (sink_ != nullptr && *sink_) {
        if (!(*sink_)(piece)) refused_ = true;
    } else {
        into_->append(piece);
    }
}

void Reader::abandon() {
    cancel_pending(pipe_.get(), overlapped_, pending_);
    open_ = false;
    pipe_.close();
}

Writer::Writer(Handle pipe, const Command& command)
    : pipe_(std::move(pipe)),
      event_(system_calls().create_event(nullptr, TRUE, FALSE, nullptr)),
      command_(command),
      error_(event_ ? 0 : GetLastError()) {}

void Writer::feed() {
    while (pipe_ && !pending_) {
        if (left_.empty()) {
            left_ = next_piece();
            if (left_.empty()) {
                close();  // the end of the input
                return;
            }
        }
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        const DWORD size = static_cast<DWORD>(std::min(left_.size(), kWriteChunk));
        if (WriteFile(pipe_.get(), left_.data(), size, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
        } else {
            close();  // the child closed its input or ended
        }
    }
}

bool Writer::finish() {
    if (!pending_) return true;
    DWORD n = 0;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
        pending_ = false;
        close();
        return true;
    }
    pending_ = false;
    left_.remove_prefix(std::min<std::size_t>(n, left_.size()));
    return true;
}

void Writer::close() {
    cancel_pending(pipe_.get(), overlapped_, pending_);
    pipe_.close();
}

std::string_view Writer::next_piece() {
    if (command_.stdin_data) {
        if (std::exchange(data_given_, true)) return {};
        return *command_.stdin_data;
    }
    if (command_.stdin_source) return command_.stdin_source();
    return {};
}

}  // namespace mirevale::process::detail
