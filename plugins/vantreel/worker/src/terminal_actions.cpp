// The terminalAttach stream, carried out by the terminal area.
#include "vantreel/terminal/attach.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ombrel::Async<ombrel::StreamOutcome> serve_terminal_attach(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                                          ombrel::StreamContext stream) {
  co_return co_await run_terminal_attach(std::move(payload), std::move(context), std::move(stream));
}

}  // namespace vantreel
