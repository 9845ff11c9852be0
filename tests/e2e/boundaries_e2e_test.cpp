// Sources with boundaries as ffmpeg makes them, read through the binary: an
// ad break (other size, other tone, other PIDs, timestamps from zero), a
// variant switch the speed forces, a live packager that restarts. For each,
// what a strict demuxer finds in the bytes as they used to go out (the
// segments back to back), in the output now, and in the output with the
// continuous timeline; and ffmpeg's complaints decoding each.
#include <iostream>
#include <regex>
#include <thread>

#include "e2e/boundary_sources.h"
#include "support/ts_check.h"

namespace {

using namespace realworld;
using namespace boundary_sources;

TsReport report(const std::string& bytes) {
  return check_ts(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// ffmpeg's warnings and errors decoding a file (or reading a URL).
size_t ffmpeg_complaints(const std::string& input) {
  const ProcessResult r =
      ServerProcess::run(kFfmpeg, {"-v", "warning", "-nostdin", "-i", input, "-f", "null", "-"}, 120000);
  size_t n = 0;
  std::istringstream in(r.err);
  std::string l;
  while (std::getline(in, l)) n += l.empty() ? 0 : 1;
  return n;
}

class Boundaries : public RealWorldHls {
 protected:
  // Reads `master` through the server with and without the continuous
  // timeline and sets the figures beside those of `before` side by side.
  void analyse(const std::string& name, const std::string& master, const std::string& before) {
    const std::string flagged = split_reply(play(server, master).reply).body;
    const std::string log = server.out_text();
    const std::string continuous = split_reply(play(server, master, "&timeline=continuous").reply).body;
    ASSERT_FALSE(flagged.empty());
    ASSERT_FALSE(continuous.empty());
    write_file(dir.path + "/before.ts", before);
    write_file(dir.path + "/flagged.ts", flagged);
    write_file(dir.path + "/continuous.ts", continuous);
    const TsReport b = report(before), f = report(flagged), c = report(continuous);
    std::cout << name << ", segments back to back: " << b.summary() << "\n"
              << name << ", through the server: " << f.summary() << "\n"
              << name << ", continuous timeline: " << c.summary() << "\n"
              << name << ", ffmpeg warnings: reading the HLS " << ffmpeg_complaints(master)
              << ", back to back " << ffmpeg_complaints(dir.path + "/before.ts") << ", through the server "
              << ffmpeg_complaints(dir.path + "/flagged.ts") << ", continuous "
              << ffmpeg_complaints(dir.path + "/continuous.ts") << "\n";
    EXPECT_EQ(flagged.size(), before.size());
    EXPECT_EQ(f.cc_errors, 0u) << f.summary();
    EXPECT_EQ(f.pcr_jumps_unflagged, 0u) << f.summary();
    EXPECT_EQ(f.bad_crc, 0u);
    EXPECT_EQ(c.cc_errors, 0u) << c.summary();
    EXPECT_EQ(c.pcr_jumps_unflagged + c.pcr_back + c.pcr_over_1s + c.dts_back + c.dts_over_1s, 0u)
        << c.summary();
    log_text = log;
    flagged_report = f;
    before_report = b;
  }

  ServerProcess server{SP_BINARY, {"64M", "--quiet"}};
  std::string log_text;
  TsReport flagged_report, before_report;
};

TEST_F(Boundaries, AdBreakWithOtherPidsAndTimestampsFromZero) {
  const std::string root = web.www() + "/ad";
  std::string error;
  const std::vector<std::string> entries = make_ad_break(root, &error);
  ASSERT_EQ(error, "");
  analyse("ad break", web.url("/ad/index.m3u8"), concat(root, entries));
  EXPECT_NE(log_text.find("chunk (seq 3) starts a new run: discontinuity"), std::string::npos);
  EXPECT_NE(log_text.find("chunk (seq 5) starts a new run: discontinuity"), std::string::npos);
  EXPECT_EQ(flagged_report.pcr_flags, 2u) << flagged_report.summary();
  // The ad's PMT names other PIDs under ffmpeg's version 0: the next version, then the one after.
  EXPECT_EQ(before_report.pmt_versions.at(1), std::vector<unsigned>({0}));
  EXPECT_EQ(flagged_report.pmt_versions.at(1), std::vector<unsigned>({0, 1, 2}));
}

TEST_F(Boundaries, VariantSwitchForcedByTheSpeed) {
  const std::string root = web.www() + "/abr";
  ASSERT_EQ(encode(root + "/low", "320x180", 6, 440, 10), "");
  ASSERT_EQ(encode(root + "/high", "640x360", 6, 440, 10), "");
  // The low variant first (no speed known yet); loopback speed then leaves its boundaries.
  write_file(root + "/master.m3u8",
             "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000\nlow/index.m3u8\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=600000\nhigh/index.m3u8\n");
  ServerProcess probe{SP_BINARY, {"64M", "--quiet"}};
  const std::string got = split_reply(play(probe, web.url("/abr/master.m3u8")).reply).body;
  const std::regex line("got chunk \\(seq ([0-9]+)\\) from .*/(low|high)/seg[0-9]+\\.ts");
  std::vector<std::string> entries;
  std::istringstream in(probe.out_text());
  std::string l;
  std::smatch m;
  while (std::getline(in, l))
    if (std::regex_search(l, m, line)) entries.push_back(m[2].str() + "/seg" + m[1].str() + ".ts");
  ASSERT_EQ(entries.size(), 6u);
  ASSERT_EQ(entries.front().substr(0, 3), "low");
  ASSERT_EQ(entries.back().substr(0, 4), "high");
  analyse("variant switch", web.url("/abr/master.m3u8"), concat(root, entries));
  EXPECT_NE(log_text.find("starts a new run: variant switch"), std::string::npos);
  // Aligned variants: the clock runs on and is not flagged.
  EXPECT_EQ(flagged_report.pcr_flags, 0u);
}

TEST_F(Boundaries, LivePackagerRestart) {
  const std::string root = web.www() + "/live";
  ASSERT_EQ(encode(root + "/a", "640x360", 6, 440, 10), "");
  ASSERT_EQ(encode(root + "/b", "640x360", 3, 660, 0), "");
  const std::vector<std::string> first = {"a/seg3.ts", "a/seg4.ts", "a/seg5.ts"};
  const std::vector<std::string> second = {"b/seg0.ts", "b/seg1.ts", "b/seg2.ts"};
  auto serve_first = [&] {
    std::string t = playlist(first, false);
    t = std::regex_replace(t, std::regex("MEDIA-SEQUENCE:0"), "MEDIA-SEQUENCE:3");
    write_file(root + "/index.tmp", t);
    fs::rename(root + "/index.tmp", root + "/index.m3u8");
  };
  auto serve_second = [&] {
    write_file(root + "/index.tmp", playlist(second, true));
    fs::rename(root + "/index.tmp", root + "/index.m3u8");
  };
  std::string bodies[2];
  std::string log;
  for (int run = 0; run < 2; ++run) {
    serve_first();
    ASSERT_TRUE(server.start()) << server.error();
    // The next playlist once the first run's last segment is in.
    std::thread restart([&] {
      for (int i = 0; i < 300 && server.out_text().find("got chunk (seq 5)") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      serve_second();
    });
    const Timed t = timed_exchange("GET /stream?url=" + query_escape(web.url("/live/index.m3u8")) +
                                       (run ? "&timeline=continuous" : "") + " HTTP/1.1\r\nHost: x\r\n\r\n",
                                   60000);
    restart.join();
    if (run == 0) log = server.out_text();
    server.stop();
    bodies[run] = split_reply(t.reply).body;
  }
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const std::string before = concat(root, all);
  ASSERT_EQ(bodies[0].size(), before.size());
  EXPECT_NE(log.find("chunk (seq 0) starts a new run: packager restart"), std::string::npos);
  const TsReport b = report(before), f = report(bodies[0]), c = report(bodies[1]);
  std::cout << "live restart, segments back to back: " << b.summary() << "\n"
            << "live restart, through the server: " << f.summary() << "\n"
            << "live restart, continuous timeline: " << c.summary() << "\n";
  EXPECT_EQ(f.cc_errors + f.pcr_jumps_unflagged, 0u) << f.summary();
  EXPECT_EQ(f.pcr_flags, 1u) << f.summary();
  EXPECT_EQ(c.cc_errors + c.pcr_jumps_unflagged + c.pcr_back + c.pcr_over_1s + c.dts_back + c.dts_over_1s, 0u)
      << c.summary();
}

}  // namespace
