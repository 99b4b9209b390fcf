// The "tidewire" command: plays a stream through the live-stream plug-in
// with the test engine host (render thread with an OpenGL context, audio
// pulls, script thread), and prints what the plug-in reports each second.
//
//   qor_samplehost tidewire URL [SECONDS]
//       any URL the plug-in reads (rtmp, rtsp, http(s), or a local file)
//   qor_samplehost tidewire --camera RTMP_URL SUBSTREAM.hevc... [--stitch TEXT] [SECONDS]
//       publishes a camera live stream made of the given HEVC files (and the
//       stitching-parameter text as its extra information) to an RTMP server
//       and plays it back
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "camera_publisher.h"
#include "engine_host.h"
#include "host.h"
#include "platform/module_path.h"

namespace {

using samplehost::kExitCannotOpen;
using samplehost::kExitFailed;
using samplehost::kExitNoLibrary;
using samplehost::kExitOk;
using samplehost::kExitUsage;
using tidewire_host::EngineHost;
using tidewire_host::HostCallbacks;

// Starts the engine host on the Tidewire plug-in and runs Init and the callback setters on its
// script thread. It then polls state and debug figures once a second and counts the recorded
// callbacks. Finally it releases the receiver, stops the host and returns an exit code.
int Play(const std::string& url, int seconds) {
  // The logger is named before the plug-in (which logs into it) loads.
  const std::string& logFile = samplehost::LibraryLogFile();
  const std::string details = logFile.empty() ? std::string() : "; the plug-in's log: " + logFile;
  EngineHost host;
  tidewire_host::EngineHostOptions options;
  options.pluginPath = samplehost::LibraryPath("Tidewire");
  std::string error;
  // A failed start returns kExitNoLibrary with the host's error text.
  if (!host.Start(options, &error)) {
    samplehost::Report("tidewire", "the engine host did not start: " + error);
    return kExitNoLibrary;
  }
  std::printf("  OpenGL: %s\n", host.GlRenderer().c_str());
  const auto& e = host.Exports();
  // Cleared before Init, so the later snapshot counts only this play's callbacks.
  HostCallbacks::Clear();
  // Init and both setters run inside host.Script through the exports e; rc is what Script returns
  // for the lambda, which is Init's result.
  int rc = host.Script([&] {
    int r = e.Init(url.c_str(), 0, false, HostCallbacks::StreamInfo(), HostCallbacks::Texture(),
                   HostCallbacks::AudioConfig(), HostCallbacks::Watermark(), HostCallbacks::StitchDistance(),
                   HostCallbacks::Pause(), nullptr);
    e.SetOnCommandCallback(HostCallbacks::Command());
    e.SetDiyDataCallback(HostCallbacks::DiyData());
    return r;
  });
  std::printf("  Init: %d\n", rc);
  // On failure the host is stopped before returning, as it is after Release below.
  if (rc != 0) {
    samplehost::Report("tidewire", "Init = " + std::to_string(rc) + ", a receiver exists already or the URL is null" +
                                       details);
    host.Stop();
    return kExitFailed;
  }
  int worstError = 0;
  // Each second of the play time sleeps first and then polls, so the first line is printed at
  // about 1 s and the last at about seconds.
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    host.Script([&] {
      // shown and samples start at -1, so a value that GetDebugInfo leaves unset shows as -1.
      int state = 0, err = 0, queue = 0, shown = -1, samples = -1;
      e.GetState(&state, &err);
      e.GetDebugInfo(&queue, &shown, &samples);
      // Keeps the most recent nonzero error, not the largest: errors -5 then -28 leave -28, which
      // the final check lets through.
      if (err != 0) worstError = err;
      std::printf("  %2ds: state=%d error=%d rate=%d B/s codec=%d decoding=%d queue=%d shown=%d samples=%d\n", s,
                  state, err, e.GetCurrentStreamBitrate(), e.GetCurrentVideoCodeId(), e.IsDecoding() ? 1 : 0, queue,
                  shown, samples);
      return 0;
    });
    std::fflush(stdout);
  }
  // Taken before Release, so only callbacks made during the play are counted.
  const auto record = HostCallbacks::Snapshot();
  std::printf("  callbacks: stream info %zu, textures %zu, audio config %zu, stitch distances %zu, commands %zu\n",
              record.streamInfo.size(), record.textures.size(), record.audioConfig.size(),
              record.stitchDistances.size(), record.commands.size());
  std::printf("  render events %lld, audio pulls %lld (%lld with data)\n", static_cast<long long>(host.RenderEvents()),
              static_cast<long long>(host.AudioPulls()), static_cast<long long>(host.AudioPullsFilled()));
  // Times how long Release takes.
  const auto start = std::chrono::steady_clock::now();
  host.Script([&] {
    e.Release();
    return 0;
  });
  std::printf("  Release returned after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  host.Stop();
  // Only zero and -28 pass, matching the help text's exemption for the end of the stream; any
  // other error fails and is reported with its meaning.
  if (worstError != -28 && worstError != 0) {
    samplehost::Report("tidewire", "the plug-in reported error " + std::to_string(worstError) + ", " +
                                       samplehost::TidewireErrorMeaning(worstError) + details);
    return kExitFailed;
  }
  return kExitOk;
}

// Chooses between plain play of one URL and camera mode. In camera mode the given HEVC files are
// first published to the RTMP URL and then played back from it.
int Run(const std::vector<std::string>& args) {
  samplehost::Arguments parsed;
  if (!samplehost::ParseArguments("tidewire", args, {{"--camera", "RTMP_URL"}, {"--stitch", "TEXT"}}, &parsed)) {
    return kExitUsage;
  }
  std::vector<std::string> words = parsed.positional;
  // A last argument that is a whole number is the play time.
  long long seconds = 10;
  // A last word that parses as 1 to 86400 is the play time and is removed: "URL 30" gives 30 s. A
  // lone "5" becomes the time and leaves no URL, which is a usage error.
  if (!words.empty() && samplehost::ParseInteger(words.back(), 1, 86400, &seconds)) words.pop_back();
  if (!parsed.Has("--camera")) {
    if (parsed.Has("--stitch")) return samplehost::UsageError("tidewire", "--stitch goes with --camera");
    // Exactly one word must remain; when there are more, the second one is named in the error.
    if (words.size() != 1) {
      return samplehost::UsageError("tidewire", words.empty() ? "a URL is needed" : "unexpected argument " + words[1]);
    }
    return Play(words[0], static_cast<int>(seconds));
  }
  if (words.empty()) return samplehost::UsageError("tidewire", "--camera needs at least one SUBSTREAM.hevc");
  tidewire_pub::CameraStreamOptions options;
  options.url = parsed.options["--camera"];
  options.keepSentBytes = false;
  // The --stitch text is copied byte for byte into the stream's extra information.
  const std::string stitch = parsed.options["--stitch"];
  options.extraInfo.assign(stitch.begin(), stitch.end());
  // Each file must be readable and must load as an HEVC stream; the first failure ends the
  // command.
  for (const std::string& file : words) {
    if (!samplehost::CheckReadable("tidewire", file)) return kExitCannotOpen;
    tidewire_pub::HevcStream stream;
    if (!tidewire_pub::LoadHevcFile(file, &stream)) {
      samplehost::Report("tidewire", file + " is not an HEVC elementary stream the publisher can send");
      return kExitFailed;
    }
    options.subStreams.push_back(std::move(stream));
  }
  // Each frame carries a stitch-distance record that grows by 0.01 every 60 frames through integer
  // division: frames 0 to 59 give 1.5, and frames 60 to 119 give 1.51.
  options.sideData = [](int frame) {
    return std::vector<tidewire_pub::SideRecord>{tidewire_pub::StitchDistanceRecord(1.5f + frame / 60 * 0.01f)};
  };
  tidewire_pub::CameraPublisher publisher;
  std::string error;
  // The publisher starts before Play, so the stream exists when Init opens the URL.
  if (!publisher.Start(options, &error)) {
    samplehost::Report("tidewire", "the camera publisher did not start: " + error);
    return kExitFailed;
  }
  int rc = Play(options.url, static_cast<int>(seconds));
  // The publisher is stopped whatever Play returned, and Play's exit code is passed on.
  publisher.Stop();
  std::printf("  published %d camera frames\n", publisher.FramesSent());
  return rc;
}

// The demo plays the generated clip as a local file (FFmpeg path).
int Demo(const samplehost::DemoContext& context) { return Play(context.clipPath, 3); }

// Registers the command at static initialisation with Run and the demo.
const bool kRegistered = samplehost::RegisterCommand(
    {"tidewire", "URL [SECONDS] | --camera RTMP_URL SUBSTREAM.hevc... [--stitch TEXT] [SECONDS]",
     "play a stream through the live-stream plug-in with the test engine host (render thread with an OpenGL\n"
     "context, audio pulls, script thread) for SECONDS (default 10) and print what it reports each second;\n"
     "--camera first publishes a camera live stream made of the HEVC files to RTMP_URL (with --stitch, the\n"
     "stitching-parameter text as its extra information, as the camera sends it). Fails when the plug-in\n"
     "reports an error other than the end of the stream.",
     45, Run, Demo});

}  // namespace
