// Live transcription figures of a real session in this process, each against a
// baseline of the same run. run.sh provides the PulseAudio server and the speech.
//   live_figures TURNS CPU_SECONDS OUTAGE_SECONDS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "live_rig.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TURNS CPU_SECONDS OUTAGE_SECONDS\n", argv[0]);
    return 2;
  }
  int turns = std::atoi(argv[1]);
  double cpuSeconds = std::atof(argv[2]), outageSeconds = std::atof(argv[3]);
  if (turns < 20 || cpuSeconds < 5 || outageSeconds < 5) {
    std::fprintf(stderr, "at least 20 turns, 5 s of CPU window and 5 s of outage\n");
    return 2;
  }
  livebench::LiveRig rig;
  livebench::turnLatency(rig, turns);
  livebench::pipelineCPU(rig, cpuSeconds);
  livebench::catchUp(rig, outageSeconds);
  return 0;
}
