// The decoder process as every platform runs it: started and read through
// the process runner, the input given without a copy and the answer read
// straight into the image as it comes. What differs by platform (where the
// decoder is, how it bounds itself, how its own limits end it) is in the
// _posix and _windows bodies.
#include "printing/image_decoder_process.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "printing/cancel.h"
#include "printing/image_decoder_process_platform.h"
#include "support/process.h"

namespace mirevale::printing {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Reads the answer as it comes: the head, then the rows straight into the
// image (allocated once the size is known and allowed) or the error text.
class Answer {
public:
    Answer(ImageJob job, std::uint64_t held_bytes) : job_(job), held_bytes_(held_bytes) {}

    // False when reading should stop (a refusal or a broken answer); `error_` says why.
    bool take(std::string_view piece) {
        while (!piece.empty()) {
            std::uint8_t* into;
            std::size_t want;
            if (kind_ == 'I' && head_done_) {
                into = image_.data.data() + filled_;
                want = image_.data.size() - filled_;
            } else if (kind_ == 'E' && head_done_) {
                into = reinterpret_cast<std::uint8_t*>(text_.data()) + filled_;
                want = text_.size() - filled_;
            } else {
                into = head_ + head_filled_;
                want = head_size() - head_filled_;
            }
            if (want == 0) return fail("The image decoder answered out of turn");
            const std::size_t n = std::min(want, piece.size());
            std::memcpy(into, piece.data(), n);
            piece.remove_prefix(n);
            if (head_done_) {
                filled_ += n;
            } else {
                head_filled_ += n;
                if (head_filled_ == 1) kind_ = char(head_[0]);
                if (kind_ != 'I' && kind_ != 'E') return fail("The image decoder answered out of turn");
                if (head_filled_ == head_size() && !start_body()) return false;
            }
        }
        return true;
    }

    bool begun() const { return head_done_ && kind_ == 'I'; }
    bool complete() const { return head_done_ && filled_ == (kind_ == 'I' ? image_.data.size() : text_.size()); }
    bool is_image() const { return kind_ == 'I'; }
    const std::string& error() const { return error_; }
    std::string text() const { return text_; }
    DecodedImage& image() { return image_; }

private:
    std::size_t head_size() const { return kind_ == 0 ? 1 : kind_ == 'E' ? 5 : 10; }

    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    bool start_body() {
        head_done_ = true;
        if (kind_ == 'E') {
            text_.resize(std::min<std::uint32_t>(le32(head_ + 1), 4096));
            return true;
        }
        const std::uint32_t width = le32(head_ + 1);
        const std::uint32_t height = le32(head_ + 5);
        const std::uint8_t layout = head_[9];
        if (layout > std::uint8_t(PixelLayout::rgba32f)) return fail("The image decoder answered out of turn");
        image_.width = width;
        image_.height = height;
        image_.layout = PixelLayout(layout);
        // The file's bytes, and what the caller holds beside them, stay held
        // while the image arrives: they count.
        const std::uint64_t held =
            add_sizes(add_sizes(decoded_bytes(width, height, image_.layout), job_bytes(job_, width, height)),
                      held_bytes_);
        if (held > IMAGE_MEMORY_LIMIT_BYTES) return fail(too_large_text(width, height));
        try {
            image_.data.resize(decoded_bytes(width, height, image_.layout));
        } catch (const std::bad_alloc&) {
            return fail("Out of memory");
        }
        return true;
    }

    ImageJob job_;
    std::uint64_t held_bytes_;
    std::uint8_t head_[10] = {};
    std::size_t head_filled_ = 0;
    char kind_ = 0;
    bool head_done_ = false;
    std::size_t filled_ = 0;
    std::string text_;
    std::string error_;
    DecodedImage image_;
};

// At most one decoder a core at once: thirty pictures in a burst must not
// take thirty cores and thirty times the bound. The others wait their turn
// within their step's time and cancel.
class DecoderSlots {
public:
    // False when the cancel was raised or the deadline passed first.
    bool acquire(const std::atomic<bool>* cancel, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        for (;;) {
            if (running_ < capacity()) break;
            if ((cancel != nullptr && cancel->load()) || Clock::now() >= deadline) {
                --waiting_;
                return false;
            }
            // The cancel is a plain flag: looked at between short waits.
            changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
        }
        --waiting_;
        ++running_;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        changed_.notify_one();
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    static std::size_t capacity() { return std::max(1u, std::thread::hardware_concurrency()); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
};

DecoderSlots& decoder_slots() {
    static DecoderSlots instance;
    return instance;
}

class SlotHeld {
public:
    SlotHeld() = default;
    SlotHeld(const SlotHeld&) = delete;
    SlotHeld& operator=(const SlotHeld&) = delete;
    ~SlotHeld() {
        if (held) decoder_slots().release();
    }
    bool held = false;
};

// Why the decoder ended without an image, in the program's words.
std::string ended_text(const process::Outcome& outcome, const Answer& answer) {
    if (outcome.cancelled) return kCancelledText;
    if (outcome.timed_out) return "The image took too long to decode";
    if (detail::ended_by_its_own_clock(outcome)) return "The image took too long to decode";
    // It ran out of its address space after it had begun the image.
    if (answer.begun() && outcome.exited_normally && outcome.exit_code == kDecoderOutOfMemoryExit) {
        return "Out of memory";
    }
    return "The image decoder failed (" + outcome.status_text() + ")";
}

}  // namespace

std::size_t image_decoders_waiting() { return decoder_slots().waiting(); }

std::size_t image_decoder_slots() { return DecoderSlots::capacity(); }

Result<DecodedImage> decode_in_decoder_process(std::span<const std::uint8_t> bytes, ImageJob job,
                                               std::uint64_t held_beside) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(IMAGE_DECODE_SECONDS);
    if (const StepControl* step = current_step_control()) deadline = std::min(deadline, step->deadline());
    const std::atomic<bool>* cancel = current_cancel_flag();
    if (cancel != nullptr && cancel->load()) return make_error(kCancelledText);

    SlotHeld slot;
    slot.held = decoder_slots().acquire(cancel, deadline);
    if (!slot.held) {
        if (cancel != nullptr && cancel->load()) return make_error(kCancelledText);
        return make_error("The image took too long to decode");
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return make_error("The image took too long to decode");

    Answer answer(job, add_sizes(bytes.size(), held_beside));
    process::Command command;
    command.program = image_decoder_program();
    // Its own clock ends it too, should this program stop watching.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    command.args = {"--input-bytes", std::to_string(bytes.size()), "--cpu-seconds",
                    std::to_string(IMAGE_DECODE_SECONDS), "--wall-seconds", std::to_string(seconds),
                    "--job", std::to_string(int(job))};
    bool given = false;
    command.stdin_source = [&]() -> std::string_view {
        if (std::exchange(given, true)) return {};
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    };
    command.stdout_sink = [&](std::string_view piece) { return answer.take(piece); };
    // The libraries may warn there; nobody reads it.
    command.stderr_sink = [](std::string_view) { return true; };
    command.timeout = left;
    command.cancel = cancel;
    // Windows: its Job Object holds it to these from its first instruction
    // (elsewhere it sets them on itself from the arguments above).
    command.limits = process::ProcessLimits{add_sizes(IMAGE_MEMORY_LIMIT_BYTES, IMAGE_DECODER_BASE_BYTES),
                                            std::uint32_t(IMAGE_DECODE_SECONDS)};
    const process::Outcome outcome = process::run(command);

    if (!outcome.started()) return make_error("The image decoder could not be started: " + *outcome.start_error);
    if (!answer.error().empty()) return make_error(answer.error());
    if (answer.complete() && !answer.is_image()) return make_error(answer.text());
    if (!outcome.cancelled && !outcome.timed_out && answer.complete() && outcome.success()) {
        return std::move(answer.image());
    }
    return make_error(ended_text(outcome, answer));
}

}  // namespace mirevale::printing
