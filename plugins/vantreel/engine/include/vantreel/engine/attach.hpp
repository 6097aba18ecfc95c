// Attaching to a container's terminal: the attach request switches its
// connection to the container's raw TTY stream. The stream has no deadline
// of its own and holds no connection permit; its owner closes it by dropping
// it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::engine {

class RawStream {
 public:
  struct Impl;
  explicit RawStream(std::unique_ptr<Impl> impl);
  RawStream(RawStream&&) noexcept;
  RawStream& operator=(RawStream&&) noexcept;
  ~RawStream();

  // Bytes the Engine sent after its reply head come first. 0 at the end of
  // the stream.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer);
  boost::asio::awaitable<std::expected<void, std::error_code>> write_all(std::string_view bytes);
  // Ends the input direction (the container sees end of file on stdin).
  void shutdown_write();
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// POST /containers/{id}/attach?stream=true&logs=false&stdin={stdin}&stdout=true&stderr=true
// in the upgrade form, within the client's request timeout.
boost::asio::awaitable<EngineResult<RawStream>> attach_container(const EngineClient& client, std::string_view id,
                                                                 bool stdin);

}  // namespace vantreel::engine
