// Calls from host code into an image's EFIAPI (ms_abi) functions.
//
// A halt or a reset ends an image by a C++ exception thrown from the platform's services
// through the image's frames. To a System V caller an ms_abi callee preserves RSI, RDI and
// XMM6-XMM15, so an optimising compiler keeps values in those registers across the call,
// also values that the caller's clean-up code (a destructor on the unwinding path) needs.
// The unwinder (libgcc's) restores only the System V callee-saved registers when it enters
// that clean-up code: the values are lost and the clean-up crashes (seen in the release
// build as exit 139 on every driver halt).
//
// CallImage is a System V function that is never inlined: its caller sees an ordinary
// call that clobbers those registers and keeps nothing in them; CallImage itself has no
// clean-up code. Every call into an image made from a frame with clean-up code (a scope
// guard, a temporary with a destructor) goes through it.
#pragma once

namespace sim {

template <typename Function, typename... Args>
[[gnu::noinline]] decltype(auto) CallImage(Function function, Args... args) {
  return function(args...);
}

}  // namespace sim
