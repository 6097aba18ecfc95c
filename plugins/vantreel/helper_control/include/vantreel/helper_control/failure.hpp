// The failure of a helper step: a message and the chain of its causes
// (ombrel::Error). The bridge services render it with Error::alternate(),
// each cause after ": ". Engine, file, action and bridge errors enter the
// chain through the converters below, each in its own display form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ombrel/error.hpp"
#include "ombrel/frames.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/state/private_files.hpp"

namespace vantreel::helper_control {

using HelperFailure = ombrel::Error;

template <class T = void>
using HelperResult = std::expected<T, HelperFailure>;

// The Engine error by its display ("Docker 返回 HTTP 404：…").
HelperFailure from_docker(const engine::DockerError& error);
// The message, with the cause (when there is one) as the next link.
HelperFailure from_file(const FileError& error);
HelperFailure from_action(const ActionError& error);
// "code: message", as the kit shows a bridge error.
HelperFailure from_bridge(const ombrel::BridgeError& error);

// `message` with `cause` as its cause.
HelperFailure wrap(std::string_view message, HelperFailure cause);
HelperFailure fail(std::string_view message);

}  // namespace vantreel::helper_control
