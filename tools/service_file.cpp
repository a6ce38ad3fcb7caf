#include "service_file.h"

#include <string>
#include <vector>

#include "vornsc.h"

namespace vornctl {

// The library names the file with the parser the run script's helper uses, so a defaults file it
// refuses is refused here too.
bool ServiceSettingsFile(std::string *file, std::string *why) {
    std::vector<char> path(4096);
    vornsc_problems *problems = nullptr;
    const int answer = vornsc_settings_file(path.data(), path.size(), &problems);
    if (answer == VORNSC_OK) {
        *file = path.data();
    } else {
        *why = vornsc_problems_count(problems) > 0 ? vornsc_problem_message(problems, 0)
                                                   : vornsc_strerror(answer);
    }
    vornsc_problems_free(problems);
    return answer == VORNSC_OK;
}

}  // namespace vornctl
