#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The values that cross the command bridge. Member names are the JSON field names, and members
// stand in JSON order: that order is the order of the array form and of written keys.

// Written as the name string ("sdCard", "likelySdCard", ...).
enum class StorageKind {
    sdCard,
    likelySdCard,
    mmcCard,
    usbStorage,
    otherStorage,
};

// Argument records, read from the page's JSON.

// What the page showed of the disk that the user confirmed: its label and its arrival (the
// listing's number for that one appearance of the disk), so that the flash can tell that disk
// from another one that has since taken its device name, even one of the same model.
struct TargetIdentity {
    std::string displayName;
    std::uint64_t sizeBytes = 0;
    StorageKind storageKind = StorageKind::otherStorage;
    std::uint64_t arrival = 0;

    bool operator==(const TargetIdentity&) const = default;
};

struct StartFlashRequest {
    std::string imagePath;
    std::string targetDevice;
    std::string ssid;
    std::string password;
    std::optional<std::string> bssid;
    TargetIdentity targetIdentity;

    bool operator==(const StartFlashRequest&) const = default;
};

struct BasicAuthConfig {
    std::string username;
    std::string password;

    bool operator==(const BasicAuthConfig&) const = default;
};

struct DownloadVersionRequest {
    std::string versionName;
    std::string url;
    std::optional<BasicAuthConfig> auth;

    bool operator==(const DownloadVersionRequest&) const = default;
};

// Result records, written back as JSON.

struct StartFlashResult {
    std::optional<std::string> wifiFilePath;
    bool hotspotMode = false;

    bool operator==(const StartFlashResult&) const = default;
};

struct DownloadVersionResult {
    std::string imagePath;
    bool alreadyDownloaded = false;

    bool operator==(const DownloadVersionResult&) const = default;
};

struct CachedPelmorVersions {
    std::vector<std::string> downloadedVersions;
    std::vector<std::string> resumableVersions;

    bool operator==(const CachedPelmorVersions&) const = default;
};

struct RemoteVersion {
    std::string versionName;
    std::string url;
    bool requiresAuth = false;

    bool operator==(const RemoteVersion&) const = default;
};

struct FlashTarget {
    std::string device;
    std::string displayName;
    std::uint64_t sizeBytes = 0;
    StorageKind storageKind = StorageKind::otherStorage;
    // This appearance of the disk, numbered by the program's Disk Arbitration session
    // (disks/disk_arrivals.hpp); 0 in a listing that does not look at arrivals.
    std::uint64_t arrival = 0;

    bool operator==(const FlashTarget&) const = default;
};

struct WifiNetwork {
    std::string ssid;
    std::optional<std::int32_t> signalDbm;
    std::optional<std::string> bssid;
    // Written as null when not finite.
    std::optional<float> bandGhz;

    bool operator==(const WifiNetwork&) const = default;
};

struct WifiScanResult {
    std::vector<WifiNetwork> networks;
    std::optional<std::string> connectedSsid;

    bool operator==(const WifiScanResult&) const = default;
};

// The JSON string of a storage kind, without quotation marks.
std::string_view storage_kind_name(StorageKind kind);

// Argument decoders. Each reads one parsed JSON value: an object, whose keys are taken in
// ascending byte order, matched exactly and otherwise skipped, or an array holding every field in
// order. They give the record, or the message of the first failure ("missing field `{}`",
// "invalid type: {}, expected {}", "invalid length {}, expected {}"). They never throw.
[[nodiscard]] std::expected<StartFlashRequest, std::string>
decode_start_flash_request(const nlohmann::json& value);
[[nodiscard]] std::expected<DownloadVersionRequest, std::string>
decode_download_version_request(const nlohmann::json& value);
[[nodiscard]] std::expected<BasicAuthConfig, std::string>
decode_basic_auth_config(const nlohmann::json& value);
// The `requests` argument: a JSON array of download requests, read in order; the first element
// that fails gives its message.
[[nodiscard]] std::expected<std::vector<DownloadVersionRequest>, std::string>
decode_download_version_requests(const nlohmann::json& value);

// Result writers: compact JSON, keys in member order, null for an absent optional. Writing cannot
// fail; text that is not valid UTF-8 is written with U+FFFD in place of each bad sequence.
std::string write_json(const StartFlashResult& result);
std::string write_json(const DownloadVersionResult& result);
std::string write_json(const CachedPelmorVersions& versions);
std::string write_json(const RemoteVersion& version);
std::string write_json(const std::vector<RemoteVersion>& versions);
std::string write_json(const FlashTarget& target);
std::string write_json(const std::vector<FlashTarget>& targets);
std::string write_json(const WifiNetwork& network);
std::string write_json(const WifiScanResult& result);

} // namespace pelmor
