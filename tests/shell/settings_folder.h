/*
 * Gives each settings test a fresh empty directory made by mkdtemp under the system temp folder,
 * with file naming settings.plist inside it. The file itself is not created, so a store that opens
 * it first finds no file. readBytes and writeBytes copy a file's contents byte for byte, and
 * TearDown deletes the whole folder.
 */
#pragma once
// A scratch folder holding one settings file, removed after each test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zorv::test {

class SettingsFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorv-settings-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the buffer, so pattern holds the real
        // folder name afterwards; a null result stops SetUp.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        file = dir / "settings.plist";
    }
    void TearDown() override
    {
        // A test may have taken the folder's permissions away.
        std::error_code ec;
        // The error_code overloads report failures without throwing, so cleanup never fails a
        // test.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
    }

    static std::string readBytes(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    }
    static void writeBytes(const std::filesystem::path& p, const std::string& bytes)
    {
        std::ofstream out(p, std::ios::binary);
        out << bytes;
    }

    std::filesystem::path dir;
    std::filesystem::path file;
};

} // namespace zorv::test
