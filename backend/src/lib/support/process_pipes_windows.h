// Windows: the pipes between the process runner and its child, and this
// program's ends of them: a Reader for each output, read as the child writes,
// a chunk at a time; a Writer for the input, written as the child reads it.
// This program's ends are overlapped, each with its own event, so that one
// loop on the calling thread serves all three and the child. Internal to the
// support module.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/windows_handle.h"

namespace mirevale::process::detail {

using win::Handle;

// A pipe between this program and the child: this program's end overlapped
// and not inheritable, the child's an ordinary inheritable handle. Nothing,
// with `error` set, when the system refused.
struct Pipe {
    Handle ours;
    Handle theirs;
};
std::optional<Pipe> make_pipe(bool child_reads, DWORD& error);

// NUL, inheritable, for a child that gets no input or whose output nobody reads.
Handle open_null(bool for_writing);

// This program's own output or error handle, as an inheritable copy for a
// child that writes where this program writes; NUL when it has none (a
// program without a console).
Handle forwarded(DWORD which);

class Reader {
public:
    // Hands what it reads to `*sink` when that is set, else appends it to `*into`.
    Reader(Handle pipe, const std::function<bool(std::string_view)>* sink, std::string* into);
    ~Reader() { abandon(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }
    bool refused() const { return refused_; }
    // Why its event could not be made; 0 when it was.
    DWORD error() const { return error_; }

    // Starts the next read unless one is under way or the pipe has closed.
    void start();
    // Takes a finished read (waiting for it when `wait`), hands its bytes on
    // and starts the next. False while the read is still under way.
    bool finish(bool wait);
    // After the child has ended: what it left in the pipe, and then no wait
    // for a grandchild that still holds the pipe open.
    void drain();

private:
    void deliver(std::string_view piece);
    void abandon();

    Handle pipe_;
    Handle event_;
    const std::function<bool(std::string_view)>* sink_;
    std::string* into_;
    std::vector<char> buffer_;
    DWORD error_;
    OVERLAPPED overlapped_{};
    bool open_ = true;
    bool pending_ = false;
    bool refused_ = false;
    std::size_t drained_ = 0;
};

// The child's input, written as the child reads it; the next piece is asked
// for once the last one is written.
class Writer {
public:
    Writer(Handle pipe, const Command& command);
    ~Writer() { close(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }
    DWORD error() const { return error_; }

    // Starts the next write unless one is under way or the input is done.
    void feed();
    // Takes a finished write; false while it is still under way.
    bool finish();
    void close();

private:
    std::string_view next_piece();

    Handle pipe_;
    Handle event_;
    const Command& command_;
    DWORD error_;
    OVERLAPPED overlapped_{};
    std::string_view left_;
    bool pending_ = false;
    bool data_given_ = false;
};

}  // namespace mirevale::process::detail

#endif
