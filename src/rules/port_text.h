// The port's text as the settings class reads it, for every reader of the settings file.
#ifndef VORN_RULES_PORT_TEXT_H
#define VORN_RULES_PORT_TEXT_H

namespace vorn {

// As strtol with base 10 in the C locale, clamped to the int range: strtol follows the global C
// locale, which a host may have set to anything.
int PortFromText(const char *text);

}  // namespace vorn

#endif
