#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Outside readers (sox, ffprobe, opusinfo, mkvinfo) run as child processes by the tests.
namespace quorlen::audio::oracle {

struct ToolOutput {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs argv[0] found on PATH with the given arguments, no shell involved.
ToolOutput run_tool(const std::vector<std::string>& argv);

// `sox --i <flag> path`, trimmed (e.g. "-r" rate, "-c" channels, "-s" samples).
std::string sox_info(const std::filesystem::path& path, const std::string& flag);

// One entry of the first stream as ffprobe reports it ("codec_name", "channels", ...).
std::string ffprobe_stream(const std::filesystem::path& path, const std::string& entry);

// One entry of the container as ffprobe reports it ("format_name", "duration", ...).
std::string ffprobe_format(const std::filesystem::path& path, const std::string& entry);

}  // namespace quorlen::audio::oracle
