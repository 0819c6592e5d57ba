// A speech-to-text proxy credential that never changes, for tests holding one
// token (or a lease token) for the whole test.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace testsupport {

inline config::ProxyCredential fixedCredential(std::string value) {
  return [value = std::move(value)](const core::Context&, std::string_view) -> core::Result<std::string> {
    return value;
  };
}

}  // namespace testsupport
