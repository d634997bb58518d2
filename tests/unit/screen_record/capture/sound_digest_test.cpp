// Microphone capture: the WAV timeline, the level, and every failure path,
// with a scripted device stream and clock.
#include "app/screen_record/capture/sound_digest.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <thread>

#include <csignal>
#include <sys/resource.h>

using namespace zephra::screen_record;
namespace fs = std::filesystem;

namespace {

struct FakeStream : AudioInputStream {
    struct Control {
        AudioCallback callback;
        bool fail_open = false;
        bool fail_stop = false;
        int opened = 0;
    };
    explicit FakeStream(Control& c) : c(c) {}
    Control& c;
    void start() override {}
    void stop() override {
        if (c.fail_stop) throw std::runtime_error("device unplugged");
    }
    void close() override {}
};

struct Rig {
    double now = 1000.0;
    FakeStream::Control device;
    SoundDigest::Options options(const std::string& path) {
        SoundDigest::Options o;
        o.wav_path = path;
        o.clock = [this] { return now; };
        o.stream_factory = [this](int rate, int block, int channels, const std::string& dtype, AudioCallback cb)
            -> std::unique_ptr<AudioInputStream> {
            EXPECT_EQ(rate, 16000);
            EXPECT_EQ(block, 1024);
            EXPECT_EQ(channels, 1);
            EXPECT_EQ(dtype, "int16");
            if (device.fail_open) throw std::runtime_error("Invalid device");
            ++device.opened;
            device.callback = std::move(cb);
            return std::make_unique<FakeStream>(device);
        };
        return o;
    }
    void feed(int blocks, std::int16_t value = 1000) {
        std::vector<std::int16_t> samples(1024, value);
        for (int i = 0; i < blocks; ++i) device.callback(samples.data(), samples.size() * 2);
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

std::int16_t sample_at(const std::string& wav, long long frame) {
    const std::size_t at = 44 + std::size_t(frame) * 2;
    return std::int16_t(std::uint16_t(std::uint8_t(wav[at])) | std::uint16_t(std::uint8_t(wav[at + 1])) << 8);
}

}  // namespace

TEST(SoundDigest, TimelineWithTwoStretchesIsExact) {
    zephra::test::TempDir dir("snd");
    const fs::path wav = dir.path() / "rec_00001" / "original" / "audio.wav";
    Rig rig;
    SoundDigest snd(rig.options(wav.string()));
    snd.start_capture();  // before the anchor: nothing
    EXPECT_FALSE(snd.is_capturing());
    snd.start_recording(1000.0);
    snd.start_recording(1500.0);  // the first anchor holds
    rig.now = 1002.0;
    snd.start_capture();
    ASSERT_TRUE(snd.is_capturing());
    EXPECT_EQ(snd.frames_written(), 32000);
    rig.feed(10);
    rig.now = 1005.0;
    snd.stop_capture();
    EXPECT_EQ(snd.frames_written(), 32000 + 10240);
    EXPECT_EQ(snd.current_level(), 0.0);
    rig.now = 1008.0;
    snd.start_capture();
    EXPECT_EQ(snd.frames_written(), 128000);
    rig.feed(5, -2000);
    rig.now = 1010.0;
    const AudioResult r = snd.stop_recording();
    EXPECT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(r.wav_path);
    EXPECT_EQ(*r.wav_path, wav.string());
    EXPECT_EQ(r.duration, 10.0);
    EXPECT_EQ(r.sample_rate, 16000);
    EXPECT_EQ(r.channels, 1);

    const std::string bytes = slurp(wav);
    ASSERT_EQ(bytes.size(), 44u + 160000u * 2);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(bytes, 4), 36u + 320000u);
    EXPECT_EQ(le32(bytes, 24), 16000u);
    EXPECT_EQ(le32(bytes, 40), 320000u);
    EXPECT_EQ(sample_at(bytes, 31999), 0);
    EXPECT_EQ(sample_at(bytes, 32000), 1000);
    EXPECT_EQ(sample_at(bytes, 32000 + 10239), 1000);
    EXPECT_EQ(sample_at(bytes, 32000 + 10240), 0);
    EXPECT_EQ(sample_at(bytes, 127999), 0);
    EXPECT_EQ(sample_at(bytes, 128000), -2000);
    EXPECT_EQ(sample_at(bytes, 128000 + 5120), 0);
}

TEST(SoundDigest, PaddingTruncatesAndSkipsBackwardsClocks) {
    zephra::test::TempDir dir("snd");
    Rig rig;
    SoundDigest snd(rig.options((dir.path() / "a.wav").string()));
    snd.start_recording(1000.0);
    rig.now = 1000.0 + 15999.84 / 16000.0;
    snd.start_capture();
    EXPECT_EQ(snd.frames_written(), 15999);
    rig.now = 999.0;
    snd._silence_pad_to_now();
    EXPECT_EQ(snd.frames_written(), 15999);
}

TEST(SoundDigest, Level) {
    zephra::test::TempDir dir("snd");
    Rig rig;
    SoundDigest snd(rig.options((dir.path() / "a.wav").string()));
    struct Case {
        std::int16_t a;
        double level;
    };
    for (const Case& c : {Case{0, 0.0}, Case{1000, 3000.0 / 32768.0}, Case{12000, 1.0}, Case{-32768, 1.0}}) {
        std::vector<std::int16_t> s(1024);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::int16_t(i % 2 ? -c.a : c.a);
        if (c.a == -32768) std::fill(s.begin(), s.end(), std::int16_t(-32768));
        snd._on_audio(s.data(), s.size() * 2);
        snd._on_audio(s.data(), s.size() * 2);
        EXPECT_NEAR(snd.current_level(), c.level, 1e-6) << c.a;
    }
    EXPECT_EQ(snd.queued_blocks(), 8u);
}

namespace {
// A file that fails its n-th write.
struct FailingSink : WavSink {
    FailingSink(int fail_at, int* writes) : fail_at(fail_at), writes(writes) {}
    int fail_at;
    int* writes;
    void write(const void*, std::size_t) override {
        if (++*writes == fail_at) throw std::runtime_error("No space left on device");
    }
    void close() override {}
};
}  // namespace

TEST(SoundDigest, FailedWriteLosesTheRestAndDiscardsTheFile) {
    zephra::test::TempDir dir("snd");
    const fs::path wav = dir.path() / "a.wav";
    std::ofstream(wav) << "partial";
    Rig rig;
    int writes = 0;
    auto o = rig.options(wav.string());
    o.open_wav = [&](const std::string&, bool) { return std::make_unique<FailingSink>(3, &writes); };
    SoundDigest snd(std::move(o));
    snd.start_recording(1000.0);
    snd.start_capture();  // nothing to pad at the anchor itself
    rig.feed(5);
    snd._drain_once();
    EXPECT_EQ(snd.frames_written(), 2048);
    EXPECT_EQ(snd.last_error(), "wav_write_failed: No space left on device");
    rig.feed(2);
    snd._drain_once();
    EXPECT_EQ(snd.frames_written(), 2048);
    EXPECT_EQ(snd.queued_blocks(), 0u);
    rig.now = 1001.0;
    const AudioResult r = snd.stop_recording();
    EXPECT_FALSE(r.wav_path);
    EXPECT_EQ(r.error, "wav_write_failed: No space left on device");
    EXPECT_FALSE(fs::exists(wav));
}

TEST(SoundDigest, DeviceFailures) {
    zephra::test::TempDir dir("snd");
    {
        // First switch fails: only silence in the file, which is dropped.
        const fs::path wav = dir.path() / "one.wav";
        Rig rig;
        rig.device.fail_open = true;
        SoundDigest snd(rig.options(wav.string()));
        snd.start_recording(1000.0);
        rig.now = 1001.0;
        snd.start_capture();
        EXPECT_FALSE(snd.is_capturing());
        EXPECT_EQ(snd.last_error(), "device_open_failed: Invalid device");
        EXPECT_EQ(fs::file_size(wav), 44u + 32000u);
        rig.now = 1003.0;
        const AudioResult r = snd.stop_recording();
        EXPECT_FALSE(r.wav_path);
        EXPECT_EQ(r.duration, 3.0);
        EXPECT_EQ(r.error, "device_open_failed: Invalid device");
        EXPECT_FALSE(fs::exists(wav));
    }
    {
        // A device failing after good narration keeps the narration.
        const fs::path wav = dir.path() / "two.wav";
        Rig rig;
        SoundDigest snd(rig.options(wav.string()));
        snd.start_recording(1000.0);
        snd.start_capture();
        rig.feed(4);
        rig.device.fail_stop = true;
        rig.now = 1001.0;
        snd.stop_capture();
        EXPECT_EQ(snd.last_error(), "device_close_failed: device unplugged");
        rig.device.fail_stop = false;
        rig.device.fail_open = true;
        snd.start_capture();
        EXPECT_EQ(snd.last_error(), "device_open_failed: Invalid device");
        rig.now = 1002.0;
        const AudioResult r = snd.stop_recording();
        ASSERT_TRUE(r.wav_path);
        EXPECT_EQ(r.error, "device_open_failed: Invalid device");
        EXPECT_EQ(fs::file_size(wav), 44u + 64000u);
    }
}

TEST(SoundDigest, FileOpenFailuresAndPlantedTemporaryFiles) {
    zephra::test::TempDir dir("snd");
    {
        const fs::path wav = dir.path() / "taken";
        fs::create_directories(wav);
        Rig rig;
        SoundDigest snd(rig.options(wav.string()));
        snd.start_recording(1000.0);
        snd.start_capture();
        EXPECT_FALSE(snd.is_capturing());
        ASSERT_TRUE(snd.last_error());
        EXPECT_EQ(snd.last_error()->rfind("wav_open_failed: ", 0), 0u);
        const AudioResult r = snd.stop_recording();
        EXPECT_FALSE(r.wav_path);
        EXPECT_EQ(r.duration, 0.0);
        EXPECT_EQ(r.error, snd.last_error());
        EXPECT_TRUE(fs::is_directory(wav));
    }
    {
        // No path: a temporary name that must be created new, never through
        // what someone put there first.
        Rig rig;
        rig.now = 1234.5678;
        auto o = rig.options("");
        o.wav_path.reset();
        const fs::path predicted = fs::temp_directory_path() / "sound_digest_1234567.wav";
        const fs::path victim = dir.path() / "victim";
        std::ofstream(victim) << "keep me";
        fs::remove(predicted);
        fs::create_symlink(victim, predicted);
        SoundDigest snd(std::move(o));
        snd.start_recording(1234.0);
        snd.start_capture();
        EXPECT_FALSE(snd.is_capturing());
        EXPECT_EQ(snd.last_error()->rfind("wav_open_failed: ", 0), 0u);
        EXPECT_EQ(slurp(victim), "keep me");
        fs::remove(predicted);
        snd.start_capture();  // the same name again, now free
        EXPECT_TRUE(snd.is_capturing());
        EXPECT_EQ(snd.wav_path(), predicted.string());
        snd.stop_capture();
        snd.stop_capture();  // harmless
        const AudioResult r = snd.stop_recording();  // the open error stays: file dropped
        EXPECT_FALSE(r.wav_path);
        EXPECT_FALSE(fs::exists(predicted));
    }
    {
        Rig rig;
        SoundDigest snd(rig.options((dir.path() / "never.wav").string()));
        snd.start_recording(1000.0);
        const AudioResult r = snd.stop_recording();
        EXPECT_FALSE(r.wav_path);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.duration, 0.0);
        EXPECT_FALSE(fs::exists(dir.path() / "never.wav"));
    }
}

namespace {
std::size_t open_descriptors() {
    return std::size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// While it lives, no file of this process may grow past `bytes` (a full
// disk as the writer sees it: short writes, then EFBIG).
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_limit);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = old_limit;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
    }
    rlimit old_limit{};
    void (*old_handler)(int) = nullptr;
};
}  // namespace

TEST(SoundDigest, AHeaderThatCannotBeWrittenLeavesNoDescriptorAndNoFile) {
    zephra::test::TempDir dir("snd");
    const fs::path wav = dir.path() / "full.wav";
    const std::size_t before = open_descriptors();
    {
        const FileSizeLimit full(20);
        for (int i = 0; i < 20; ++i) {
            EXPECT_THROW(open_wav_file(wav.string(), true), std::system_error);
            EXPECT_FALSE(fs::exists(wav));
        }
        Rig rig;
        SoundDigest snd(rig.options(wav.string()));
        snd.start_recording(1000.0);
        snd.start_capture();
        EXPECT_FALSE(snd.is_capturing());
        ASSERT_TRUE(snd.last_error());
        EXPECT_EQ(snd.last_error()->rfind("wav_open_failed: ", 0), 0u);
        EXPECT_FALSE(snd.stop_recording().wav_path);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(fs::exists(wav));
    // With room again the same path opens and writes its header.
    open_wav_file(wav.string(), true)->close();
    EXPECT_EQ(fs::file_size(wav), 44u);
}

namespace {
// A file whose writes wait until released: the drain worker gets stuck.
struct StuckSink : WavSink {
    std::shared_ptr<std::atomic<bool>> open;
    explicit StuckSink(std::shared_ptr<std::atomic<bool>> g) : open(std::move(g)) {}
    void write(const void*, std::size_t) override {
        while (!*open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void close() override {}
};
}  // namespace

TEST(SoundDigest, SlowWorkerIsLeftBehindWithItsOwnStopFlag) {
    zephra::test::TempDir dir("snd");
    Rig rig;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto o = rig.options((dir.path() / "a.wav").string());
    o.join_timeout = 0.1;
    o.open_wav = [gate](const std::string&, bool) { return std::make_unique<StuckSink>(gate); };
    SoundDigest snd(std::move(o));
    snd.start_recording(1000.0);
    snd.start_capture();
    rig.feed(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the worker takes the block and waits
    std::thread release([gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        *gate = true;
    });
    snd.stop_capture();  // returns after its bounded wait, then writes the rest itself
    EXPECT_FALSE(snd.is_capturing());
    release.join();
    snd.start_capture();
    EXPECT_TRUE(snd.is_capturing());
    rig.feed(2);
    snd.stop_capture();
    EXPECT_EQ(snd.frames_written(), 3 * 1024);
}

TEST(SoundDigest, RealDeviceOpenWithoutInputFailsCleanly) {
    zephra::test::TempDir dir("snd");
    SoundDigest::Options o;
    o.wav_path = (dir.path() / "mic.wav").string();
    SoundDigest snd(std::move(o));
    using namespace std::chrono;
    snd.start_recording(duration<double>(system_clock::now().time_since_epoch()).count());
    snd.start_capture();
    if (snd.is_capturing()) GTEST_SKIP() << "this machine has a microphone";
    ASSERT_TRUE(snd.last_error());
    EXPECT_EQ(snd.last_error()->rfind("device_open_failed: ", 0), 0u) << *snd.last_error();
    const AudioResult r = snd.stop_recording();
    EXPECT_FALSE(r.wav_path);
}
