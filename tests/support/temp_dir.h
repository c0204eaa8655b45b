#pragma once

#include <filesystem>

namespace tallywick::test_support {

// A fresh folder under the system temporary folder, removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& rel) const { return m_path / rel; }

private:
    std::filesystem::path m_path;
};

}
