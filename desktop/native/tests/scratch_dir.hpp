#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pelmor::test_support {

// A fresh folder under the system's temporary folder ("pelmor-<label>-XXXXXX"), removed with
// everything in it at the end of the test.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view label = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("pelmor-" + std::string(label) + "-XXXXXX"))
                .string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace pelmor::test_support
