#pragma once
// The friends as the other families take them: the friends' books, the
// receive gate and the signalling client's side of the friends, each a
// narrow interface of its own.

#include "session/friends/books.hpp"
#include "session/friends/gate.hpp"
#include "session/friends/signal_side.hpp"
