#include "wifi/scan_script.hpp"

namespace pelmor {

// Networks without an SSID (hidden ones, and those whose name is not text) are left out. The
// band is 2.4 for the 2 GHz band and 5.0 otherwise, also when no channel is reported.
const std::string_view CORE_WLAN_SCAN_SCRIPT = R"swift(import Foundation
import CoreWLAN

guard let interface = CWWiFiClient.shared().interface() else {
    print("[]")
    exit(0)
}
do {
    var rows: [[String: Any]] = []
    for network in try interface.scanForNetworks(withSSID: nil) {
        guard let ssid = network.ssid else { continue }
        let bssid: Any
        if let text = network.bssid {
            bssid = text
        } else {
            bssid = NSNull()
        }
        let band: Double = network.wlanChannel?.channelBand == .band2GHz ? 2.4 : 5.0
        rows.append(["ssid": ssid, "signalDbm": network.rssiValue, "bssid": bssid, "bandGhz": band])
    }
    let data = try JSONSerialization.data(withJSONObject: rows)
    FileHandle.standardOutput.write(data)
    exit(0)
} catch {
    FileHandle.standardError.write(Data("CoreWLAN scan error: \(error.localizedDescription)\n".utf8))
    exit(1)
}
)swift";

} // namespace pelmor
