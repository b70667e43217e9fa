// udp_counters.cpp - UDP receive-buffer errors from /proc/net/snmp.
#include "udp_counters.h"

#include <fstream>
#include <sstream>
#include <cstdlib>
#include <vector>

namespace qxdds {

namespace {

std::vector<std::string> Words(const std::string& sLine)
{
    std::istringstream clStream(sLine);
    std::vector<std::string> asWords;
    for (std::string sWord; clStream >> sWord;)
        asWords.push_back(sWord);
    return asWords;
}

} // namespace

// The file holds a line of names and then a line of values per protocol:
// "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors ..." and
// "Udp: 1 2 3 4 5 ...".
int64_t ParseUdpReceiveBufferErrors(const std::string& sSnmp)
{
    std::istringstream clStream(sSnmp);
    std::vector<std::string> asNames;
    for (std::string sLine; std::getline(clStream, sLine);) {
        if (sLine.compare(0, 5, "Udp: ") != 0)
            continue;
        if (asNames.empty()) {
            asNames = Words(sLine);
            continue;
        }
        const std::vector<std::string> asValues = Words(sLine);
        for (size_t i = 1; i < asNames.size() && i < asValues.size(); ++i)
            if (asNames[i] == "RcvbufErrors")
                return std::strtoll(asValues[i].c_str(), nullptr, 10);
        return -1;
    }
    return -1;
}

int64_t UdpReceiveBufferErrors()
{
    std::ifstream clFile("/proc/net/snmp");
    std::stringstream clText;
    clText << clFile.rdbuf();
    return ParseUdpReceiveBufferErrors(clText.str());
}

} // namespace qxdds
