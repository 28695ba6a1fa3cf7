// Hiding secrets (client secrets, passwords, session ids, tokens) in texts before they reach a log
// line, standard output or an exception message. Stateless and inline, like the rest of the bridge.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace xvb {

// text with every occurrence of each secret replaced by `mask`. Longer secrets go first, so a secret
// that holds a shorter one is hidden whole; an empty secret hides nothing. The search resumes after
// the mask, so a mask that happens to hold a secret never loops.
inline std::string mask_secrets(std::string text, std::vector<std::string> secrets, const std::string &mask) {
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const auto &s : secrets) {
        if (s.empty()) continue;
        for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + mask.size()))
            text.replace(pos, s.size(), mask);
    }
    return text;
}

}  // namespace xvb
