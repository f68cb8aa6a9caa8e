// Sealing of API keys: key file creation, round trips, refusals, and
// interoperability with an independent Fernet implementation (Python's
// cryptography package).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "settings/app_settings.hpp"
#include "providers/key_sealing.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using vintrel::test::read_file;
using vintrel::test::run_command;
using vintrel::test::write_file;

namespace {

// Runs a command and gives its exit status and standard output.
class Sealing : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run side by side apart. The folder is emptied
  // first because an earlier run with the same id may have left a key file, and several tests
  // depend on starting without one.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vintrel-seal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_base_dir(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Sealing, TextsThatNeedNoKeyLeaveTheKeyFileAlone) {
  EXPECT_EQ(encrypt(""), "");
  // The prefix alone decides: what follows "enc:" here is no valid token, yet the text is returned
  // as it is and not sealed twice.
  EXPECT_EQ(encrypt("enc:already-sealed"), "enc:already-sealed");
  EXPECT_EQ(decrypt(""), "");
  EXPECT_EQ(decrypt("sk-plain-key"), "sk-plain-key");
  EXPECT_FALSE(fs::exists(key_file()));
  // Not even the configuration folder appears, so merely passing plain texts through leaves no
  // trace on disk.
  EXPECT_FALSE(fs::exists(config_dir()));
}

TEST_F(Sealing, FirstSealMakesAnOwnerOnlyKeyFileAndRoundTrips) {
  const std::string sealed = encrypt("sk-test-123");
  ASSERT_TRUE(sealed.starts_with("enc:"));
  const std::string key = read_file(key_file());
  // A Fernet key is 32 bytes, which padded Base64 turns into 4 * 11 = 44 characters.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.find('\n'), std::string::npos);
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(decrypt(sealed), "sk-test-123");
  EXPECT_NE(encrypt("sk-test-123"), sealed) << "timestamp and IV make every seal differ";
  EXPECT_EQ(read_file(key_file()), key) << "the key file is written once";

  // Token length follows the block structure; non-ASCII keys survive.
  for (const std::string& plain : {std::string("a"), std::string(15, 'x'), std::string(16, 'y'), std::string(40, 'z'),
                                  std::string("clé-ключ-🔑")}) {
    const std::string s = encrypt(plain);
    // The fixed part is 1 version byte, 8 of timestamp, 16 of IV and 32 of HMAC, 57 in all.
    // Padding adds 1 to 16 bytes, so 15 bytes fill one block while 16 need two; hence the + 1.
    const size_t token_bytes = 57 + 16 * (plain.size() / 16 + 1);
    EXPECT_EQ(s.size(), 4 + 4 * ((token_bytes + 2) / 3)) << plain;
    EXPECT_EQ(decrypt(s), plain);
  }
  // Worked through: one block gives 57 + 16 = 73 bytes, Base64 makes that 100 characters, and the
  // prefix adds 4.
  EXPECT_EQ(encrypt("k").size(), 104u);
}

TEST_F(Sealing, TextsThatDoNotOpenComeBackUnchanged) {
  const std::string good = encrypt("sk-live");
  const std::string key = read_file(key_file());
  std::string flipped = good;
  // Position 30 is character 26 of the token, which falls in the IV. The replacement is a valid
  // Base64 character, so the text still decodes and has to be rejected by its signature.
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  auto raw = *fernet::b64_decode(good.substr(4));
  std::string wrong_version = raw;
  // Fernet tokens begin with the byte 0x80; the rest of this one, signature included, is left as
  // it was.
  wrong_version[0] = '\x81';
  // The cases fail at different stages: decoding, length, signature, version, and last the plain
  // text. The token with \xff\xfe is correctly signed with the current key, and is turned down
  // only because its content is not UTF-8.
  const std::string cases[] = {
      "enc:",
      "enc:not base64 at all!!",
      "enc:QUJD",  // valid Base64, far too short
      flipped,
      good.substr(0, good.size() - 8),
      "enc:" + fernet::b64_encode(wrong_version),
      "enc:" + fernet::make_token(key, "\xff\xfe not utf-8", 1700000000),
      "enc:" + fernet::make_token(fernet::generate_key(), "sk-other-key", 1700000000),
  };
  for (const auto& c : cases) EXPECT_EQ(decrypt(c), c);
  EXPECT_EQ(decrypt(good), "sk-live");
}

TEST_F(Sealing, KeyFileChangesTakeEffectAtTheNextCall) {
  const std::string sealed = encrypt("sk-before");
  // A line break added by an editor is skipped when the key is decoded.
  write_file(key_file(), read_file(key_file()) + "\n");
  EXPECT_EQ(decrypt(sealed), "sk-before");
  // A new key: old sealed texts no longer open.
  write_file(key_file(), fernet::generate_key());
  // A text sealed under another key is not an exception: it comes back as given, just like a
  // damaged token. Callers see this from the "enc:" still at its start.
  EXPECT_EQ(decrypt(sealed), sealed);
}

TEST_F(Sealing, DamagedKeyFileIsAnErrorAndStaysInPlace) {
  // Ten characters cannot hold a key. Replacing the file with a new key would make every text
  // sealed before unreadable, so both directions must throw and leave it alone.
  write_file(key_file(), "0123456789");
  EXPECT_THROW(encrypt("sk-x"), std::runtime_error);
  // This is no valid token either and would otherwise come back unchanged. That it throws shows
  // the key is loaded before the token is judged.
  EXPECT_THROW(decrypt("enc:anything"), std::runtime_error);
  EXPECT_EQ(decrypt("plain"), "plain");
  EXPECT_EQ(read_file(key_file()), "0123456789");
}

TEST_F(Sealing, InteroperatesWithAnotherFernetImplementation) {
  // Sealing first also creates the key file, which the script then reads.
  const std::string ours = encrypt("sk-ours-ü");
  const fs::path script = dir_ / "fernet_check.py";
  // The script opens our token and seals three texts with the same key, stamped with time 0, a
  // time far in the future and the present. All three must open, so decrypt may not set a limit on
  // a token's age or reject a future one.
  write_file(script, R"PY(
import sys
from cryptography.fernet import Fernet
key_path, token_path, out_path = sys.argv[1:4]
f = Fernet(open(key_path, 'rb').read())
token = open(token_path).read()
print(f.decrypt(token[4:].encode()).decode('utf-8'))
with open(out_path, 'w') as out:
    out.write('enc:' + f.encrypt_at_time('sk-theirs-old'.encode(), 0).decode() + '\n')
    out.write('enc:' + f.encrypt_at_time('sk-theirs-future'.encode(), 2**40).decode() + '\n')
    out.write('enc:' + f.encrypt('sk-théirs'.encode()).decode() + '\n')
)PY");
  write_file(dir_ / "token.txt", ours);
  // Needs the cryptography package for this very interpreter. If it is absent the script ends with
  // an error status, and the test fails at the next line.
  auto [status, out] = run_command("/usr/bin/python3 '" + script.string() + "' '" + key_file().string() + "' '" +
                           (dir_ / "token.txt").string() + "' '" + (dir_ / "theirs.txt").string() + "'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "sk-ours-ü\n");
  std::istringstream theirs(read_file(dir_ / "theirs.txt"));
  std::string line;
  std::vector<std::string> opened;
  while (std::getline(theirs, line)) opened.push_back(decrypt(line));
  EXPECT_EQ(opened, (std::vector<std::string>{"sk-theirs-old", "sk-theirs-future", "sk-théirs"}));
}

}  // namespace
