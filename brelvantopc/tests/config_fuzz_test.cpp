// Config.xml reading on damaged files: mutations of saved files and random bytes. Whatever the
// bytes, loading ends, and a file that is not a well-formed document gives the defaults and the
// default scene.
#include "brelvantopc/core/config.h"
#include "brelvantopc/core/config_values.h"
#include "config_fixture.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <random>
#include <string>
#include <vector>

using config_testing::ConfigFolder;

namespace {

constexpr unsigned fuzz_seed = 0x19c0f16;

bool well_formed(const std::string& text) {
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    return parsed && document.document_element();
}

// One random change: a byte replaced, a range deleted, random bytes or a markup piece inserted,
// a range repeated, or the end cut off.
void mutate(std::string& text, std::mt19937& random) {
    auto position = [&](std::size_t limit) {
        return limit == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, limit - 1)(random);
    };
    static const char* pieces[] = {"<", ">", "</", "/>", "&", "&amp;", "&#0;", "&#x110000;", "<![CDATA[",
                                   "]]>", "<!--", "-->", "<Scene>", "</Scene>", "<SceneSource>",
                                   "<type>2</type>", "<Alpha>", "\xff\xfe", "\xc3", "\x00", "v1:", "=\"x\""};
    switch (random() % 6) {
    case 0:
        if (!text.empty()) text[position(text.size())] = static_cast<char>(random());
        break;
    case 1: {
        std::size_t at = position(text.size());
        text.erase(at, position(64) + 1);
        break;
    }
    case 2: {
        std::string bytes(position(16) + 1, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        text.insert(position(text.size() + 1), bytes);
        break;
    }
    case 3: {
        const char* piece = pieces[random() % (sizeof pieces / sizeof pieces[0])];
        text.insert(position(text.size() + 1), std::string(piece, piece[0] == '\0' ? 1 : std::char_traits<char>::length(piece)));
        break;
    }
    case 4: {
        std::size_t at = position(text.size());
        std::string range = text.substr(at, position(256) + 1);
        text.insert(position(text.size() + 1), range);
        break;
    }
    default:
        text.resize(position(text.size() + 1));
        break;
    }
}

void expect_loaded_sanely(const CConfig& config, const std::string& text, const std::string& what) {
    ASSERT_FALSE(config.m_listScene.empty()) << what;
    EXPECT_GT(config.m_nFrameSizeCX, 0) << what;
    EXPECT_GT(config.m_nFrameSizeCY, 0) << what;
    EXPECT_TRUE(config.m_strEncPassword.empty() || config.m_strEncPassword.size() == 32) << what;
    for (const auto& scene : config.m_listScene) {
        for (const auto& source : scene->m_listSource) ASSERT_NE(source, nullptr) << what;
    }
    if (well_formed(text)) return;
    SCOPED_TRACE(what + ": not well-formed");
    EXPECT_EQ(config.m_strServerURL, config_testing::default_server_url);
    EXPECT_EQ(config.m_strAccount, L"");
    EXPECT_EQ(config.m_strEncPassword, L"");
    EXPECT_EQ(config.m_nFrameSizeCX, 1920);
    EXPECT_EQ(config.m_nFrameSizeCY, 1080);
    EXPECT_EQ(config.m_nBitrate, 3072);
    EXPECT_EQ(config.m_fMicGain, 0.5f);
    EXPECT_TRUE(config.m_listDeInterlaceVideoDevice.empty());
    ASSERT_EQ(config.m_listScene.size(), 1u);
    ASSERT_EQ(config.m_listScene[0]->m_listSource.size(), 1u);
    EXPECT_EQ(config.m_listScene[0]->m_listSource[0]->strSourceName, L"Integrated Camera");
}

// The golden file, and a file saved with a sealed digest, so the unsealing meets damage too.
std::vector<std::string> seed_files(const ConfigFolder& folder) {
    std::vector<std::string> seeds;
    std::vector<uint8_t> golden = zorv::testing::read_file(BRELVANTOPC_TEST_DATA "/Config.golden.xml");
    seeds.emplace_back(golden.begin(), golden.end());
    auto config = folder.load();
    config->m_strEncPassword = L"900150983cd24fb0d6963f7d28e17f72";
    config->m_strAccount = L"presenter";
    if (config->Save() == CONFIG_OK) seeds.push_back(folder.read_user_file());
    return seeds;
}

}  // namespace

TEST(ConfigFuzz, MutatedSavedFiles) {
    ConfigFolder folder;
    std::vector<std::string> seeds = seed_files(folder);
    ASSERT_EQ(seeds.size(), 2u);
    ASSERT_FALSE(seeds[0].empty());
    std::mt19937 random(fuzz_seed);
    int malformed = 0;
    constexpr int rounds = 3000;
    for (int round = 0; round < rounds; ++round) {
        std::string text = seeds[round % seeds.size()];
        int changes = random() % 2 == 0 ? 1 : 2 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) mutate(text, random);
        folder.write_user_file(text);
        auto config = folder.load();
        expect_loaded_sanely(*config, text, "round " + std::to_string(round));
        malformed += well_formed(text) ? 0 : 1;
        if (HasFatalFailure()) return;
    }
    // Both kinds of damage are met: a test that only ever saw one would prove little.
    EXPECT_GT(malformed, rounds / 10);
    EXPECT_LT(malformed, rounds - rounds / 20);
}

TEST(ConfigFuzz, RandomBytes) {
    ConfigFolder folder;
    std::mt19937 random(fuzz_seed + 1);
    for (int round = 0; round < 1000; ++round) {
        std::string text(random() % 4096, '\0');
        for (char& c : text) c = static_cast<char>(random());
        // Some begin as a document would, to get past the first byte.
        if (round % 3 == 0) text = "<?xml version=\"1.0\"?><Config>" + text;
        folder.write_user_file(text);
        auto config = folder.load();
        expect_loaded_sanely(*config, text, "round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}
