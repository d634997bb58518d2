#pragma once

// Microphone capture into one 16 kHz mono WAV file whose timeline is the
// recording's: silence fills every stretch in which the microphone is off, so
// frame n of the file belongs to start_time + n / 16000. Device and file
// trouble never throws; it is kept as a "<code>: <message>" text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zephra::screen_record {

struct AudioResult {
    std::optional<std::string> wav_path;
    double duration = 0.0;
    int sample_rate = 16000;
    int channels = 1;
    std::optional<std::string> error;
};

// An input stream of the audio device: start() begins delivery on the
// device's thread, stop() ends it, close() releases the device. Each may throw.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
};

// Raw sample bytes of one device block.
using AudioCallback = std::function<void(const void* data, std::size_t bytes)>;
using AudioStreamFactory = std::function<std::unique_ptr<AudioInputStream>(
    int samplerate, int blocksize, int channels, const std::string& dtype, AudioCallback callback)>;

// The default input device through PortAudio; the library is first touched
// here, so a missing audio system shows as a failed open.
std::unique_ptr<AudioInputStream> default_stream_factory(int samplerate, int blocksize, int channels,
                                                         const std::string& dtype, AudioCallback callback);

// Where samples go: the WAV file. Tests may put a failing sink in its place.
class WavSink {
public:
    virtual ~WavSink() = default;
    virtual void write(const void* data, std::size_t bytes) = 0;  // throws on failure
    virtual void close() = 0;                                      // fixes the header; throws on failure
};
// Opens `path` for a new WAV (1 channel, 16-bit, 16000 Hz). With `exclusive`
// an existing entry at `path` is an error; otherwise it is removed first. The
// file is never reached through a symbolic link.
std::unique_ptr<WavSink> open_wav_file(const std::string& path, bool exclusive);

class SoundDigest {
public:
    static constexpr int SAMPLE_RATE = 16000;
    static constexpr int CHANNELS = 1;
    static constexpr int SAMPLE_WIDTH = 2;
    static constexpr int BLOCKSIZE = 1024;
    static constexpr std::size_t LEVEL_WINDOW_BYTES = SAMPLE_RATE * SAMPLE_WIDTH * CHANNELS / 10;
    static constexpr double LEVEL_GAIN = 3.0;
    static constexpr long long _SILENCE_CHUNK_FRAMES = SAMPLE_RATE;

    struct Options {
        AudioStreamFactory stream_factory;  // default: PortAudio
        std::optional<std::string> wav_path;
        std::function<double()> clock;  // wall clock, seconds since the epoch
        std::function<std::unique_ptr<WavSink>(const std::string& path, bool exclusive)> open_wav;
        double join_timeout = 2.0;      // seconds the stop waits for the drain worker
    };

    SoundDigest();
    explicit SoundDigest(Options options);
    ~SoundDigest();
    SoundDigest(const SoundDigest&) = delete;
    SoundDigest& operator=(const SoundDigest&) = delete;

    void start_recording(double start_time);
    void start_capture();
    void stop_capture();
    AudioResult stop_recording();

    bool is_capturing() const;
    double current_level() const;
    std::optional<std::string> last_error() const;

    // The sample path (the device callback, one drain pass, the padding).
    void _on_audio(const void* data, std::size_t bytes);
    void _drain_once();
    void _silence_pad_to_now();  // takes the file lock itself
    static void _unlink_if_exists(const std::optional<std::string>& path);

    long long frames_written() const;
    std::optional<std::string> wav_path() const;
    std::size_t queued_blocks() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace zephra::screen_record
