/*
 * Translates between settings keys and command-line options, so that problems reported by key can
 * be shown in the words of the command line. OptionOf is the shared lookup: ReasonText uses it to
 * put the option and its value before a reason, and ProblemsJson to add the option to each
 * problem. PairsOf supplies values in the form ReasonText looks them up in.
 */
#include "api_view.h"

#include <string>

#include "vorn_facts.h"

namespace vornctl {

std::string OptionOf(const std::string &key_given) {
    // The second destination's keys are set by the same options, with --destination 2.
    const std::string second = VORN_KEY2_PREFIX;
    // Swaps the second destination's prefix for "server_", so one table serves both: the prefix
    // followed by "port" becomes "server_port" and gives "--port".
    const std::string key =
        key_given.rfind(second, 0) == 0 ? "server_" + key_given.substr(second.size()) : key_given;
    static const std::pair<const char *, const char *> kOptions[] = {
        {VORN_KEY_ENABLE, "--enable"},
        {VORN_KEY_ADDR, "--server"},
        {VORN_KEY_PORT, "--port"},
        {VORN_KEY_TRANS, "--transport"},
        {VORN_KEY_SSL, "--tls"},
        {VORN_KEY_CA_PATH, "--ca"},
        {VORN_KEY_FACFILTER, "--facilities"},
        {VORN_KEY_SEVFILTER, "--severities"},
        {VORN_KEY_CERT_PATH, "--cert"},
        {VORN_KEY_KEY_PATH, "--key"},
        {VORN_KEY_FORMAT, "--format"}};
    for (const auto &[name, option] : kOptions) {
        if (key == name) {
            return option;
        }
    }
    return "";
}

std::string ReasonText(const std::string &key, const std::string &reason, const Pairs &pairs) {
    const std::string option = OptionOf(key);
    if (option.empty()) {
        // No option sets this key, so the key itself leads the reason, unless it is empty too.
        return key.empty() ? reason : key + ": " + reason;
    }
    // A reason that names its option already.
    if (reason.rfind(option + ":", 0) == 0) {
        return reason;
    }
    std::string value;
    // If a key occurs twice, the last value wins; without a match the value stays empty and is
    // left out.
    for (const auto &[name, given] : pairs) {
        if (name == key) {
            value = given;
        }
    }
    // The file's switches as the options spell them.
    if (key == VORN_KEY_SSL) {
        value = value == "1" ? "on" : value == "0" ? "off" : value;
    } else if (key == VORN_KEY_ENABLE) {
        // This switch is two options without a value, so the option name itself carries it; an
        // unknown value gives "--enable".
        return (value == "no" ? "--disable" : "--enable") + std::string(": ") + reason;
    }
    return option + (value.empty() ? "" : " " + value) + ": " + reason;
}

Pairs PairsOf(VornSyslogSetting &setting) {
    return {{VORN_KEY_ENABLE, setting.ServiceGet() != 0 ? "yes" : "no"},
            {VORN_KEY_ADDR, setting.ServerGet()},
            {VORN_KEY_PORT, std::to_string(setting.PortGet())},
            {VORN_KEY_TRANS, setting.TransModeGet() != 0 ? "udp" : "tcp"},
            {VORN_KEY_SSL, setting.SSLGet() != 0 ? "1" : "0"},
            {VORN_KEY_CA_PATH, setting.CertPathGet()},
            {VORN_KEY_FACFILTER, setting.FacilityStrGet()},
            {VORN_KEY_SEVFILTER, setting.SeverityStrGet()}};
}

nlohmann::json ProblemsJson(const vornsc_problems *problems) {
    // Starting from an explicit array makes an empty problem list print as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < vornsc_problems_count(problems); ++i) {
        const std::string key = vornsc_problem_key(problems, i);
        list.push_back({{"key", key},
                        {"option", OptionOf(key)},
                        {"code", vornsc_problem_code(problems, i)},
                        {"reason", vornsc_problem_message(problems, i)}});
    }
    return list;
}

}  // namespace vornctl
