// The main example's replay mode (example_replay.cpp): a server records a short game of bots and
// drones to files, one file per chunk, and a client plays the files back with seeks.
#ifndef BRIVANE_EXAMPLE_REPLAY_H
#define BRIVANE_EXAMPLE_REPLAY_H

namespace example {

// Records `seconds` of game into `directory` (made when missing) and plays it back; 0 when what
// the playback showed was the recorded game throughout, as an exit status.
int run_replay(const char* directory, double seconds);

}  // namespace example

#endif
