// The errors of the component runtime.
#pragma once

#include "base/error/error.h"

#include <string>

namespace tavermoss::vintra {

inline constexpr base::ErrorCode ErrNilComponent{"vintra: nil component"};
inline constexpr base::ErrorCode ErrNilContext{"vintra: nil context"};
inline constexpr base::ErrorCode ErrNilWriter{"vintra: nil writer"};
inline constexpr base::ErrorCode ErrUnsafeURL{"vintra: unsafe URL"};
// A sink took fewer bytes than offered and reported no error.
inline constexpr base::ErrorCode ErrShortWrite{"short write"};

// Why WriteURL refused an address. Exactly one field is set: Scheme (lower-cased) when the
// scheme is not on the allow-list, Reason when the address is malformed.
//
// WriteURL returns it as the payload of a base::Error whose identity is ErrUnsafeURL, so
// callers test err.Is(ErrUnsafeURL) and read the fields with err.As<URLSafetyError>(),
// through any number of wraps.
struct URLSafetyError {
  std::string Scheme;
  std::string Reason;

  // `vintra: unsafe URL: scheme "javascript" is not allowed`, or
  // `vintra: unsafe URL: <reason>`, or just `vintra: unsafe URL` when neither is set.
  std::string Error() const;
  const base::ErrorCode& Unwrap() const noexcept { return ErrUnsafeURL; }
  // The error value WriteURL returns for this refusal.
  base::Error AsError() const;
};

}  // namespace tavermoss::vintra
