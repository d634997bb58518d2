#include "app/screen_record/capture/sound_digest.h"
#include "app/utils/private_files.h"

#include <portaudio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zephra::screen_record {
namespace fs = std::filesystem;

// ---- WAV file --------------------------------------------------------------

namespace {

void put_le(std::uint8_t* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

class WavFile final : public WavSink {
public:
    explicit WavFile(int fd) : fd_(fd) {
        std::uint8_t header[44] = {};
        std::memcpy(header, "RIFF", 4);
        std::memcpy(header + 8, "WAVEfmt ", 8);
        put_le(header + 16, 16, 4);
        put_le(header + 20, 1, 2);  // PCM
        put_le(header + 22, SoundDigest::CHANNELS, 2);
        put_le(header + 24, SoundDigest::SAMPLE_RATE, 4);
        put_le(header + 28, SoundDigest::SAMPLE_RATE * SoundDigest::CHANNELS * SoundDigest::SAMPLE_WIDTH, 4);
        put_le(header + 32, SoundDigest::CHANNELS * SoundDigest::SAMPLE_WIDTH, 2);
        put_le(header + 34, SoundDigest::SAMPLE_WIDTH * 8, 2);
        std::memcpy(header + 36, "data", 4);
        write_all(header, sizeof header);
    }
    ~WavFile() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void write(const void* data, std::size_t bytes) override {
        write_all(data, bytes);
        data_bytes_ += bytes;
    }

    void close() override {
        if (fd_ < 0) return;
        const int fd = fd_;
        fd_ = -1;
        std::uint8_t riff[4], data[4];
        const std::uint64_t capped = std::min<std::uint64_t>(data_bytes_, 0xFFFFFFFFULL - 36);
        put_le(riff, std::uint32_t(capped + 36), 4);
        put_le(data, std::uint32_t(capped), 4);
        const bool ok = ::pwrite(fd, riff, 4, 4) == 4 && ::pwrite(fd, data, 4, 40) == 4;
        const int err = errno;
        if (::close(fd) != 0 || !ok) throw std::system_error(ok ? errno : err, std::generic_category());
    }

private:
    void write_all(const void* data, std::size_t bytes) {
        if (fd_ < 0) throw std::runtime_error("file is closed");
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (bytes > 0) {
            const ssize_t n = ::write(fd_, p, bytes);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category());
            }
            p += n;
            bytes -= std::size_t(n);
        }
    }

    int fd_;
    std::uint64_t data_bytes_ = 0;
};

std::string message_of(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
    return e.what();
}

}  // namespace

std::unique_ptr<WavSink> open_wav_file(const std::string& path, bool exclusive) {
    if (!exclusive && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), path);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    try {
        return std::make_unique<WavFile>(fd);
    } catch (...) {
        // The header could not be written (a full disk, a quota): nothing
        // owns the descriptor yet, and the partial file is ours (made new).
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
}

// ---- PortAudio ---------------------------------------------------------------

namespace {

class PortAudioStream final : public AudioInputStream {
public:
    explicit PortAudioStream(AudioCallback cb) : cb_(std::move(cb)) {}
    ~PortAudioStream() override {
        if (stream_) Pa_CloseStream(stream_);
    }
    void open(int samplerate, int blocksize, int channels) {
        const PaDeviceIndex dev = Pa_GetDefaultInputDevice();
        if (dev == paNoDevice) throw std::runtime_error("no default input device");
        PaStreamParameters in{};
        in.device = dev;
        in.channelCount = channels;
        in.sampleFormat = paInt16;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
        in.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
        const PaError err = Pa_OpenStream(&stream_, &in, nullptr, samplerate, unsigned(blocksize), paClipOff,
                                          &PortAudioStream::on_block, this);
        if (err != paNoError) {
            stream_ = nullptr;
            throw std::runtime_error(Pa_GetErrorText(err));
        }
    }
    void start() override { check(Pa_StartStream(stream_)); }
    void stop() override { check(Pa_StopStream(stream_)); }
    void close() override {
        PaStream* s = stream_;
        stream_ = nullptr;
        if (s) check(Pa_CloseStream(s));
    }

private:
    static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        if (input) self->cb_(input, frames * SoundDigest::SAMPLE_WIDTH * SoundDigest::CHANNELS);
        return paContinue;
    }
    static void check(PaError err) {
        if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
    }

    AudioCallback cb_;
    PaStream* stream_ = nullptr;
};

// PortAudio is set up once, at the first device open.
void ensure_portaudio() {
    static std::mutex m;
    static bool ready = false;
    std::lock_guard lock(m);
    if (ready) return;
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw std::runtime_error(std::string("audio system unavailable: ") + Pa_GetErrorText(err));
    ready = true;
}

}  // namespace

std::unique_ptr<AudioInputStream> default_stream_factory(int samplerate, int blocksize, int channels,
                                                         const std::string& dtype, AudioCallback callback) {
    if (dtype != "int16") throw std::invalid_argument("unsupported sample format: " + dtype);
    ensure_portaudio();
    auto stream = std::make_unique<PortAudioStream>(std::move(callback));
    stream->open(samplerate, blocksize, channels);
    return stream;
}

// ---- SoundDigest -------------------------------------------------------------

struct SoundDigest::State {
    Options opt;

    // The caller's thread only.
    std::unique_ptr<AudioInputStream> stream;
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> worker_stop;
    std::shared_ptr<std::atomic<bool>> worker_done;
    bool capturing = false;
    bool wav_ever_opened = false;
    bool temp_path = false;

    mutable std::mutex buf_lock;
    std::deque<std::vector<std::uint8_t>> buf;

    mutable std::mutex level_lock;
    double recent_rms = 0.0;
    std::vector<std::uint8_t> level_window;

    // Guards the writer, the counts, the anchor and the error text.
    mutable std::mutex wav_lock;
    std::unique_ptr<WavSink> wav_writer;
    long long frames_written = 0;
    long long device_frames = 0;
    std::optional<double> recording_start;
    std::optional<std::string> last_error;
    bool write_failed = false;
    std::optional<std::string> wav_path;

    double now() const { return opt.clock(); }

    // With wav_lock held: a failed write keeps the first error, closes and
    // drops the writer.
    void write_failure_locked(const std::exception& e) {
        if (!last_error) last_error = "wav_write_failed: " + message_of(e);
        write_failed = true;
        try {
            if (wav_writer) wav_writer->close();
        } catch (...) {
        }
        wav_writer.reset();
    }

    void pad_locked() {
        if (!wav_writer || !recording_start) return;
        const auto target = static_cast<long long>((now() - *recording_start) * SAMPLE_RATE);
        long long gap = target - frames_written;
        if (gap <= 0) return;
        static const std::vector<std::uint8_t> zeros(std::size_t(_SILENCE_CHUNK_FRAMES) * SAMPLE_WIDTH * CHANNELS, 0);
        try {
            while (gap > 0) {
                const long long n = _SILENCE_CHUNK_FRAMES < gap ? _SILENCE_CHUNK_FRAMES : gap;
                wav_writer->write(zeros.data(), std::size_t(n) * SAMPLE_WIDTH * CHANNELS);
                frames_written += n;
                gap -= n;
            }
        } catch (const std::exception& e) {
            write_failure_locked(e);
        }
    }

    void drain_once() {
        std::deque<std::vector<std::uint8_t>> blocks;
        {
            std::lock_guard lock(buf_lock);
            blocks.swap(buf);
        }
        if (blocks.empty()) return;
        std::lock_guard lock(wav_lock);
        if (!wav_writer) return;
        for (const auto& block : blocks) {
            try {
                wav_writer->write(block.data(), block.size());
            } catch (const std::exception& e) {
                write_failure_locked(e);
                return;
            }
            const long long frames = static_cast<long long>(block.size() / (SAMPLE_WIDTH * CHANNELS));
            frames_written += frames;
            device_frames += frames;
        }
    }
};

namespace {

// The device callback: queue a copy, update the level over the newest 100 ms.
void on_audio_state(SoundDigest::State& s, const void* data, std::size_t bytes) {
    std::vector<std::uint8_t> block;
    try {
        const auto* p = static_cast<const std::uint8_t*>(data);
        block.assign(p, p + bytes);
    } catch (...) {
        return;
    }
    {
        std::lock_guard lock(s.buf_lock);
        s.buf.push_back(block);
    }
    std::lock_guard lock(s.level_lock);
    auto& w = s.level_window;
    w.insert(w.end(), block.begin(), block.end());
    if (w.size() > SoundDigest::LEVEL_WINDOW_BYTES) {
        w.erase(w.begin(), w.begin() + std::ptrdiff_t(w.size() - SoundDigest::LEVEL_WINDOW_BYTES));
    }
    const std::size_t n = w.size() / 2;
    if (n == 0) return;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(std::uint16_t(w[2 * i]) | (std::uint16_t(w[2 * i + 1]) << 8));
        const float f = float(v);
        sum += double(f * f);
    }
    const double rms = double(float(std::sqrt(sum / double(n))));
    const double level = (rms / 32768.0) * SoundDigest::LEVEL_GAIN;
    s.recent_rms = level < 1.0 ? level : 1.0;
}

double system_wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

SoundDigest::SoundDigest() : SoundDigest(Options{}) {}

SoundDigest::SoundDigest(Options options) : s_(std::make_shared<State>()) {
    s_->opt = std::move(options);
    if (!s_->opt.stream_factory) s_->opt.stream_factory = default_stream_factory;
    if (!s_->opt.clock) s_->opt.clock = system_wall_clock;
    if (!s_->opt.open_wav) s_->opt.open_wav = open_wav_file;
    s_->wav_path = s_->opt.wav_path;
}

SoundDigest::~SoundDigest() {
    if (s_->capturing) stop_capture();
    std::lock_guard lock(s_->wav_lock);
    if (s_->wav_writer) {
        try {
            s_->wav_writer->close();
        } catch (...) {
        }
        s_->wav_writer.reset();
    }
}

void SoundDigest::start_recording(double start_time) {
    {
        std::lock_guard lock(s_->wav_lock);
        if (s_->recording_start) return;
        s_->recording_start = start_time;
        s_->last_error.reset();
        s_->frames_written = 0;
        s_->device_frames = 0;
        s_->write_failed = false;
    }
    s_->wav_ever_opened = false;
    std::lock_guard lock(s_->level_lock);
    s_->level_window.clear();
    s_->recent_rms = 0.0;
}

namespace {

// The WAV file opened unless one is open already (a name in the temporary
// folder when none was given); false, with the error noted, when it cannot be.
bool open_wav_writer(SoundDigest::State& s) {
    {
        std::lock_guard lock(s.wav_lock);
        if (s.wav_writer) return true;
    }
    std::unique_ptr<WavSink> writer;
    try {
        if (!s.wav_path) {
            using namespace std::chrono;
            const auto ms = duration_cast<milliseconds>(duration<double>(s.now())).count();
            s.wav_path = (fs::temp_directory_path() / ("sound_digest_" + std::to_string(ms) + ".wav")).string();
            s.temp_path = true;
        }
        fs::path dir = fs::path(*s.wav_path).parent_path();
        if (dir.empty()) dir = ".";
        utils::create_folders(dir);
        // A temporary name is ours only once we made it: never replace
        // something planted there.
        writer = s.opt.open_wav(*s.wav_path, s.temp_path && !s.wav_ever_opened);
    } catch (const std::exception& e) {
        std::lock_guard lock(s.wav_lock);
        s.last_error = "wav_open_failed: " + message_of(e);
        return false;
    }
    std::lock_guard lock(s.wav_lock);
    s.wav_writer = std::move(writer);
    s.wav_ever_opened = true;
    return true;
}

// The device's input stream opened and started, its callback holding the
// state weakly; false, with the error noted and the stream closed, when it
// cannot be.
bool open_input_stream(const std::shared_ptr<SoundDigest::State>& state) {
    SoundDigest::State& s = *state;
    try {
        std::weak_ptr<SoundDigest::State> weak = state;
        AudioCallback cb = [weak](const void* data, std::size_t bytes) {
            if (auto st = weak.lock()) on_audio_state(*st, data, bytes);
        };
        s.stream = s.opt.stream_factory(SoundDigest::SAMPLE_RATE, SoundDigest::BLOCKSIZE, SoundDigest::CHANNELS, "int16",
                                       std::move(cb));
        if (!s.stream) throw std::runtime_error("no input stream");
        s.stream->start();
        return true;
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(s.wav_lock);
            s.last_error = "device_open_failed: " + message_of(e);
        }
        if (s.stream) {
            try {
                s.stream->close();
            } catch (...) {
                // The open already failed; a failing close adds nothing.
            }
        }
        s.stream.reset();
        return false;
    }
}

// Each worker has its own stop flag, so one abandoned after a slow stop ends
// for good and never drains for a later capture.
void start_drain_worker(const std::shared_ptr<SoundDigest::State>& state) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    state->worker_stop = stop;
    state->worker_done = done;
    std::shared_ptr<SoundDigest::State> keep = state;
    state->worker = std::thread([keep, stop, done] {
        while (!*stop) {
            keep->drain_once();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *done = true;
    });
}

}  // namespace

void SoundDigest::start_capture() {
    State& s = *s_;
    {
        std::lock_guard lock(s.wav_lock);
        if (s.capturing || !s.recording_start) return;
    }
    {
        std::lock_guard lock(s.buf_lock);
        s.buf.clear();
    }
    if (!open_wav_writer(s)) return;
    {
        std::lock_guard lock(s.wav_lock);
        s.pad_locked();
    }
    if (!open_input_stream(s_)) return;
    start_drain_worker(s_);
    s.capturing = true;
}

void SoundDigest::stop_capture() {
    State& s = *s_;
    if (!s.capturing) return;
    if (s.worker_stop) *s.worker_stop = true;
    if (s.stream) {
        try {
            s.stream->stop();
            s.stream->close();
        } catch (const std::exception& e) {
            std::lock_guard lock(s.wav_lock);
            if (!s.last_error) s.last_error = "device_close_failed: " + message_of(e);
        }
        s.stream.reset();
    }
    s.capturing = false;
    if (s.worker.joinable()) {
        // Wait a bounded time; a worker still running then is left to end on
        // its own (it holds the state it needs and has its own stop flag).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(s.opt.join_timeout);
        while (!*s.worker_done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (*s.worker_done) s.worker.join();
        else s.worker.detach();
    }
    s.worker_stop.reset();
    s.drain_once();
    std::lock_guard lock(s.level_lock);
    s.recent_rms = 0.0;
    s.level_window.clear();
}

AudioResult SoundDigest::stop_recording() {
    State& s = *s_;
    if (s.capturing) stop_capture();
    AudioResult r;
    if (!s.wav_ever_opened) {
        std::lock_guard lock(s.wav_lock);
        r.error = s.last_error;
        return r;
    }
    std::optional<std::string> error;
    bool discard;
    {
        std::lock_guard lock(s.wav_lock);
        s.pad_locked();
        if (s.wav_writer) {
            try {
                s.wav_writer->close();
            } catch (const std::exception& e) {
                if (!s.last_error) s.last_error = "wav_write_failed: " + message_of(e);
                s.write_failed = true;
            }
            s.wav_writer.reset();
        }
        error = s.last_error;
        r.duration = double(s.frames_written) / double(SAMPLE_RATE);
        // A file that failed to write is incomplete; a device that failed
        // later leaves the narration already written intact, so that stays.
        discard = error && (s.write_failed || s.device_frames == 0);
    }
    r.error = error;
    if (discard) {
        _unlink_if_exists(s.wav_path);
    } else {
        r.wav_path = s.wav_path;
    }
    return r;
}

bool SoundDigest::is_capturing() const { return s_->capturing; }

double SoundDigest::current_level() const {
    std::lock_guard lock(s_->level_lock);
    return s_->recent_rms;
}

std::optional<std::string> SoundDigest::last_error() const {
    std::lock_guard lock(s_->wav_lock);
    return s_->last_error;
}

void SoundDigest::_on_audio(const void* data, std::size_t bytes) { on_audio_state(*s_, data, bytes); }


void SoundDigest::_drain_once() { s_->drain_once(); }

void SoundDigest::_silence_pad_to_now() {
    std::lock_guard lock(s_->wav_lock);
    s_->pad_locked();
}

void SoundDigest::_unlink_if_exists(const std::optional<std::string>& path) {
    if (!path || path->empty()) return;
    ::unlink(path->c_str());
}

long long SoundDigest::frames_written() const {
    std::lock_guard lock(s_->wav_lock);
    return s_->frames_written;
}

std::optional<std::string> SoundDigest::wav_path() const { return s_->wav_path; }

std::size_t SoundDigest::queued_blocks() const {
    std::lock_guard lock(s_->buf_lock);
    return s_->buf.size();
}

}  // namespace zephra::screen_record
