// Media fixtures made by the ffmpeg command line into the build tree and
// cached there. Concurrent test processes asking for the same fixture wait
// for one another (a lock file per fixture), and a fixture appears only
// once it is complete (written to a temporary name, then renamed).
#pragma once
#include <string>
#include <vector>

namespace qortest {

// Returns FixtureDir()/name, running
//   ffmpeg -y -hide_banner -loglevel error <args...> <temporary output>
// when it does not exist yet. The output format is guessed from name's
// extension unless args give -f. Fails the calling test (and returns "")
// when ffmpeg fails.
std::string MediaFixture(const std::string& name, const std::vector<std::string>& args);

// Same cache and locking for a fixture produced by any command: `argv` may use
// the token "{out}" for the temporary output path.
std::string CommandFixture(const std::string& name, const std::vector<std::string>& argv);

}  // namespace qortest
