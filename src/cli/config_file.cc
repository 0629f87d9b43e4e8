// Locating, loading and saving config.toml.
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/utf8.h"
#include "cli/config.h"
#include "cli/user_dirs.h"
#include "cli/write_file_atomic.h"

namespace tavrel::cli {

std::expected<std::filesystem::path, CliError> config_path() {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(CliError::make("cannot locate the user config directory"));
  return *dir / "tavrel" / "config.toml";
}

std::expected<Config, CliError> load_config() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  // Only a file that is not there counts as empty. Any other trouble with the status, such as a
  // denied directory, goes on to the open below, which reports the reason.
  if (status.type() == std::filesystem::file_type::not_found) return Config{};
  const std::string reading = "reading config " + path->string();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(CliError::with_context(reading, std::system_category().message(errno)));
  std::ostringstream buffer;
  // An empty file inserts nothing, which sets the fail bit on `buffer` but not on `in`, so it
  // continues as empty text.
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(CliError::with_context(reading, "read failed"));
  const std::string text = buffer.str();
  // Checked before parsing, so bad bytes are reported as a reading failure instead of a syntax
  // error.
  if (auto valid = base::validate_utf8(text); !valid) {
    return std::unexpected(CliError::with_context(reading, "stream did not contain valid UTF-8"));
  }
  auto config = parse_config_toml(text);
  if (!config) return std::unexpected(CliError::with_context("parsing config " + path->string(), config.error()));
  return std::move(*config);
}

std::expected<void, CliError> save_config(const Config& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  const std::string text = render_config_toml(config);
  if (auto r = write_file_atomic(*path, text, false); !r) {
    // Puts the config path on top of the causes the writer already recorded, keeping the temporary
    // file's path and the system's reason below it.
    return std::unexpected(std::move(r.error()).context("writing config " + path->string()));
  }
  return {};
}

}  // namespace tavrel::cli
