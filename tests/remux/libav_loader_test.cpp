#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../hls/engine_rig.h"
#include "buffer/cbuffer.h"
#include "remux/libav.h"
#include "remux/remux.h"
#include "support/log_capture.h"

// The media libraries come and go with the streams that need them.
namespace {

using std::chrono::milliseconds;

// Whether a file whose name holds `name` is mapped into this process.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), std::string::npos, end) == 0;
}

bool wait_unloaded(long ms = 10000) {
  return wait_for([] { return !libav::loaded(); }, ms);
}

class LibavLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = libav::library_files();
    libav::set_unload_grace(milliseconds(50));
    ASSERT_TRUE(wait_unloaded());
  }
  void TearDown() override {
    libav::set_library_files(files_);
    libav::set_unload_grace(libav::kUnloadGrace);
  }
  std::vector<std::string> files_;
};

TEST_F(LibavLoader, LoadedByTheFirstUseAndUnloadedAGracePeriodAfterTheLast) {
  EXPECT_FALSE(mapped("libavformat"));
  libav::set_unload_grace(milliseconds(300));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      libav::Use first;
      ASSERT_TRUE(first.loaded()) << first.error();
      EXPECT_TRUE(mapped("libavformat"));
      {
        libav::Use second;
        EXPECT_TRUE(second.loaded());
      }
      // One user left: nothing goes, however long.
      std::this_thread::sleep_for(milliseconds(400));
      EXPECT_TRUE(libav::loaded());
      // Each load sets the process's settings again: the cap on one
      // allocation, and the library's errors as our lines.
      void* big = lav.av_malloc(33u << 20);
      EXPECT_EQ(big, nullptr);
      lav.av_free(big);
      LogCapture cap;
      AVFormatContext* fmt = nullptr;
      EXPECT_LT(lav.avformat_alloc_output_context2(&fmt, nullptr, "no-such-format", nullptr), 0);
      const std::vector<std::string> err = cap.err();
      ASSERT_EQ(err.size(), 1u);
      EXPECT_TRUE(ends_with(err[0], "] Requested output format 'no-such-format' is not a suitable "
                                    "output format"))
          << err[0];
      EXPECT_EQ(err[0].rfind("remux: library: [NULL @ ", 0), 0u) << err[0];
    }
    // A use within the grace period keeps them.
    {
      libav::Use again;
      EXPECT_TRUE(again.loaded());
    }
    EXPECT_TRUE(libav::loaded());
    ASSERT_TRUE(wait_unloaded());
    EXPECT_FALSE(mapped("libavformat"));
  }
}

TEST_F(LibavLoader, ALibraryThatCannotBeLoadedIsNamedAndNothingStaysLoaded) {
  struct Case {
    std::vector<std::string> files;
    std::string error_ends;
  } cases[] = {
      {{files_[0], "libsp-missing.so.1"},
       "libsp-missing.so.1: cannot open shared object file: No such file or directory"},
      // The first of the functions is not where the last file named is.
      {{files_[0]}, files_[0] + ": undefined symbol: av_bsf_alloc"},
      {{}, "no library files named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_ends);
    libav::set_library_files(c.files);
    {
      libav::Use u;
      EXPECT_FALSE(u.loaded());
      EXPECT_TRUE(ends_with(u.error(), c.error_ends)) << u.error();
      EXPECT_FALSE(libav::loaded());
      EXPECT_EQ(lav.av_malloc, nullptr);
    }
    EXPECT_FALSE(mapped("libavutil"));
  }

  // A remux cannot start without them, and says why.
  libav::set_library_files({"libsp-missing.so.1"});
  CBuffer out;
  LogCapture cap;
  {
    Remux remux(&out);
    EXPECT_FALSE(remux.start());
  }
  EXPECT_EQ(cap.err(), std::vector<std::string>{
                           "remux: the media libraries cannot be loaded: libsp-missing.so.1: "
                           "cannot open shared object file: No such file or directory"});

  // Once they can be found again, the next use loads them.
  libav::set_library_files(files_);
  libav::Use u;
  EXPECT_TRUE(u.loaded()) << u.error();
}

// A stream whose sound needs the libraries plays its picture alone when they
// are missing, as it does when the rendition is unavailable.
TEST_F(LibavLoader, WithoutTheLibrariesARenditionStreamPlaysTheVariantAlone) {
  libav::set_library_files({"libsp-missing.so.1"});
  engine_rig::Rig rig;
  const std::vector<std::string> bodies = rig.serve(0, 2);
  rig.serve_text("/master.m3u8",
                 "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"" +
                     rig.up.url("/en.m3u8") + "\"\n#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"a\"\n" +
                     rig.up.url("/v.m3u8") + "\n");
  rig.serve_text("/v.m3u8", media_playlist(1, 0, rig.urls(0, 2), true));
  rig.serve_text("/en.m3u8", media_playlist(1, 0, rig.urls(0, 2, "a"), true));
  LogCapture cap;
  rig.engine(rig.up.url("/master.m3u8"));
  ASSERT_TRUE(rig.mpl->start_refreshing());
  ASSERT_TRUE(rig.wait_finished());
  rig.mpl->finish();
  EXPECT_TRUE(drain(rig.buf) == engine_rig::concat(bodies, {0, 1, 2}));
  EXPECT_EQ(engine_rig::count(cap.err(),
                              "audio rendition \"en\" needs the media libraries - playing the "
                              "variant alone: libsp-missing.so.1: cannot open shared object file: "
                              "No such file or directory"),
            1u);
  // The rendition's playlist was not even asked for.
  EXPECT_EQ(rig.up.requests_for("/en.m3u8").size(), 0u);
}

}  // namespace
