#pragma once
#include "logutil/logger.hpp"
#include "util/context.hpp"

namespace logutil {

// The private key under which a context carries its logger.
struct ctxKeyLoggerType {};

// A logger that writes nothing.
const Logger& nopLogger();

inline lb::Context withLogger(const lb::Context& ctx, Logger logger) {
  return ctx.withValue<ctxKeyLoggerType>(std::move(logger));
}

inline const Logger& loggerFromContext(const lb::Context& ctx) {
  const Logger* l = ctx.value<ctxKeyLoggerType, Logger>();
  return l != nullptr ? *l : nopLogger();
}

}  // namespace logutil
