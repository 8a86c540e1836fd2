#pragma once

#include "core/records.hpp"

#include <ostream>

namespace pelmor {

// How a failing expectation prints a network: found by GoogleTest next to the type.
inline void PrintTo(const WifiNetwork& network, std::ostream* out) {
    *out << "{\"" << network.ssid << "\", ";
    network.signalDbm ? *out << *network.signalDbm : *out << "none";
    *out << ", " << network.bssid.value_or("none") << ", ";
    network.bandGhz ? *out << *network.bandGhz : *out << "none";
    *out << "}";
}

} // namespace pelmor
