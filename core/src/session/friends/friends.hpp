#pragma once
// The friends as the other families take them: the friends' books, the
// receive gate, the signalling client's side of the friends and the match of
// a sighting's friend tags, each a narrow interface of its own.

#include "session/friends/books.hpp"
#include "session/friends/gate.hpp"
#include "session/friends/sighting_match.hpp"
#include "session/friends/signal_side.hpp"
