// The zip reader and the import unpacking: what plain zip tools write is read
// back exactly; every hostile or damaged archive is refused before anything
// is written, with a message that says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "projects/project_import.hpp"
#include "projects/zip_reader.hpp"
#include "support/app_runner.hpp"
#include "support/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// Makes an ordinary member; a test then changes a single field of the result, so that each refusal
// has one cause.
ZipMember file(const std::string& name, const std::string& data, bool deflate = true) {
  ZipMember m;
  m.name = name;
  m.data = data;
  m.deflate = deflate;
  return m;
}

ZipMember folder(const std::string& name) {
  ZipMember m;
  m.name = name;
  m.deflate = false;
  // Unix zip tools keep the file mode in the upper 16 bits of the external attributes: 040000
  // marks a folder, 0755 is its permissions.
  m.external = 040755u << 16;
  return m;
}

// Gives the message of the first ZipError, or "" when the whole archive is accepted. Another
// exception type is not caught and fails the calling test. The limits go to the directory read
// only.
std::string refusal_of(const std::string& archive, const ZipLimits& limits = {}) {
  try {
    // Unpacking has to run too: a wrong checksum, for one, passes the directory read and shows
    // only when the data is unpacked.
    for (const auto& e : read_zip_directory(archive, limits)) (void)unpack_zip_entry(archive, e);
  } catch (const ZipError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ZipReader, ReadsStoredDeflatedFoldersDescriptorsAndBackslashNames) {
  ZipMember described = file("pkg/util.py", "def f():\n    return 1\n");
  described.data_descriptor = true;
  ZipMember windows_name = file("pkg\\data\\table.csv", "a,b\n1,2\n", false);
  // The high byte 0 names a DOS/FAT host, for which the external attributes are DOS bits and not a
  // Unix mode.
  windows_name.made_by = 0x0014;  // written on Windows
  windows_name.external = 0x20;   // archive bit
  // A long run of one byte deflates to a tiny fraction of its size, yet it must be read back,
  // unlike the 8 MiB of zeros refused below as a zip bomb.
  const std::string big(200000, 'x');
  // The last name is split after \xb6 because a hex escape takes in each hex digit that follows:
  // "de" would become part of it.
  const std::string archive =
      make_zip({folder("pkg/"), file("main.py", "print('hi')\n", false), described, windows_name,
                file("empty.txt", ""), file("big.txt", big), file("\xc3\x9cnic\xc3\xb6" "de.py", "# ok\n")});
  const auto entries = read_zip_directory(archive);
  // Stops the test on a wrong count, since the indexes below and the loop over expected rely on
  // seven entries.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_TRUE(entries[0].is_folder);
  // The trailing slash is gone from the name; is_folder alone tells a folder from a file.
  EXPECT_EQ(entries[0].name, "pkg");
  EXPECT_EQ(entries[3].name, "pkg/data/table.csv");
  const std::vector<std::string> expected = {"", "print('hi')\n", "def f():\n    return 1\n", "a,b\n1,2\n", "", big,
                                             "# ok\n"};
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(unpack_zip_entry(archive, entries[i]), expected[i]) << i;
}

TEST(ZipReader, RefusesHostileAndDamagedArchives) {
  ZipMember encrypted = file("a.py", "x");
  // Bit 0 of the flags marks an encrypted member.
  encrypted.flags |= 0x0001;
  ZipMember method = file("a.py", "x", false);
  const std::string good = make_zip({file("a.py", "print(1)\n")});
  ZipMember bad_crc = file("a.py", "print(1)\n");
  bad_crc.crc = 1234;
  ZipMember long_size = file("a.py", "print(1)\n");
  // The data is 9 bytes long, so 20 declares too many and, below, 3 too few.
  long_size.declared_size = 20;
  ZipMember short_size = file("a.py", "print(1)\n");
  short_size.declared_size = 3;
  ZipMember other_local = file("a.py", "x");
  other_local.local_name = "b.py";
  ZipMember device = file("dev", "");
  // 020000 is the mode of a character device.
  device.external = 020644u << 16;
  ZipMember windows_link = file("l", "x");
  windows_link.made_by = 0x0014;
  // 0x400 is the Windows reparse point attribute, which links carry.
  windows_link.external = 0x400;
  const std::string bomb_data(8 * 1024 * 1024, '\0');
  std::string method_zip = make_zip({method});
  // The method follows the signature (4 bytes), version (2) and flags (2), hence offset 8; the
  // central header has one more version field, hence 10. Both are patched so that the headers
  // still agree and the method itself is what gets refused.
  method_zip[8] = 12;  // local header: bzip2
  method_zip[method_zip.find("PK\x01\x02") + 10] = 12;

  // says is a part of the expected message, so an archive refused for a different reason fails its
  // case as well.
  const struct {
    const char* what;
    std::string archive;
    const char* says;
  } cases[] = {
      {"link", make_zip({file("main.py", "x"), zip_link("lib", "/etc")}), "symbolic link"},
      {"windows link", make_zip({windows_link}), "is a link"},
      {"device", make_zip({device}), "not a regular file"},
      {"parent", make_zip({file("../evil.py", "x")}), "leads outside"},
      {"inner parent", make_zip({file("a/../../evil.py", "x")}), "leads outside"},
      {"backslash parent", make_zip({file("a\\..\\..\\evil.py", "x")}), "leads outside"},
      {"absolute", make_zip({file("/etc/evil", "x")}), "absolute"},
      {"drive", make_zip({file("C:/evil", "x")}), "drive letter"},
      {"control character", make_zip({file("a\nb.py", "x")}), "control character"},
      {"escape", make_zip({file("a\x1b[31m.py", "x")}), "control character"},
      {"reserved", make_zip({file("lib/con.py", "x")}), "Windows reserves"},
      {"colon", make_zip({file("ab:c.py", "x")}), "cannot have"},
      {"not utf-8", make_zip({file("caf\xe9.py", "x")}), "not UTF-8"},
      {"encrypted", make_zip({encrypted}), "encrypted"},
      {"method", method_zip, "compression method 12"},
      {"twice", make_zip({file("a.py", "1"), file("a.py", "2")}), "twice"},
      {"case", make_zip({file("App.py", "1"), file("app.py", "2")}), "upper and lower case"},
      {"file and folder", make_zip({file("a", "1"), file("a/b.py", "2")}), "both a file and a folder"},
      {"names differ", make_zip({other_local}), "two names differ"},
      {"checksum", make_zip({bad_crc}), "checksum"},
      {"size too large", make_zip({long_size}), "size does not match"},
      {"size too small", make_zip({short_size}), "size does not match"},
      {"bomb by ratio", make_zip({file("zeros.bin", bomb_data)}), "zip bomb"},
      {"truncated", good.substr(0, good.size() - 10), "cut short"},
      {"not a zip", std::string(100, 'z'), "not a zip"},
      {"empty", "", "not a zip"},
  };
  for (const auto& c : cases) {
    const std::string said = refusal_of(c.archive);
    // An accepted archive gives "", in which no says text is found, so acceptance fails here too.
    EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
  }
  // The archive that "truncated" is cut from passes when whole, so the missing 10 bytes are what
  // that case refuses.
  EXPECT_EQ(refusal_of(good), "");
}

TEST(ZipReader, LimitsOnSizeCountDepthAndTotal) {
  // Each refused archive below breaks one limit and keeps the others: two files of 800 bytes each
  // fit under 1000, but their sum of 1600 exceeds 1500.
  ZipLimits small;
  small.max_file_size = 1000;
  small.max_total_size = 1500;
  small.max_entries = 3;
  small.max_depth = 3;
  EXPECT_NE(refusal_of(make_zip({file("a", std::string(1001, 'a'))}), small).find("at most 1000 bytes"), std::string::npos);
  EXPECT_NE(refusal_of(make_zip({file("a", std::string(800, 'a')), file("b", std::string(800, 'b'))}), small)
                .find("more than 1500 bytes"),
            std::string::npos);
  EXPECT_NE(refusal_of(make_zip({file("a", ""), file("b", ""), file("c", ""), file("d", "")}), small).find("4 entries"),
            std::string::npos);
  // Three folders and a file name are too deep for a max_depth of 3; a/b/c.py, with two folders,
  // is accepted below.
  EXPECT_NE(refusal_of(make_zip({file("a/b/c/d.py", "")}), small).find("too many folders deep"), std::string::npos);
  // A file of exactly max_file_size is still allowed; the total here is 1001 bytes in 2 entries.
  EXPECT_EQ(refusal_of(make_zip({file("a/b/c.py", "x"), file("b", std::string(1000, 'b'))}), small), "");
}

TEST(ProjectImport, DropsTheTopFolderSkipsEnvironmentsAndLeavesNothingOnFailure) {
  const fs::path dir = make_temp_dir();
  const std::string archive = make_zip({folder("proj/"), file("proj/main.py", "print(1)\n"),
                                        file("proj/.venv/bin/python", "x"), file("proj/.git/HEAD", "ref"),
                                        file("proj/pkg/__pycache__/m.cpython-311.pyc", "x"),
                                        file("proj/pkg/m.py", "X = 1\n"), file("proj/vintrel.json", "{\"total_cost\": 9}"),
                                        file("proj/requirements.txt", "tinypkg\n")});
  const ImportedFiles got = unpack_archive_into(archive, dir / "p");
  EXPECT_EQ(got.dropped_folder, "proj");
  // Paths are relative to the dropped folder, so proj/main.py becomes main.py.
  EXPECT_EQ(got.files, (std::vector<std::string>{"main.py", "pkg/m.py", "requirements.txt"}));
  // A skipped folder is listed once, with a trailing slash, in place of the files in it. The list
  // is sorted: .git/ comes first although the archive has .venv first.
  EXPECT_EQ(got.skipped, (std::vector<std::string>{".git/", ".venv/", "pkg/__pycache__/", "vintrel.json"}));
  EXPECT_EQ(got.python_files, (std::vector<std::string>{"main.py", "pkg/m.py"}));
  EXPECT_TRUE(got.has_main);
  EXPECT_EQ(read_file(dir / "p" / "pkg" / "m.py"), "X = 1\n");
  EXPECT_FALSE(fs::exists(dir / "p" / ".venv"));

  // A damaged last entry: the check before unpacking finds nothing wrong with
  // the directory, the unpacking does, and the folder goes again.
  ZipMember bad = file("z.py", "print(2)\n");
  bad.crc = 7;
  // a.py is sound and stands before the bad entry, so the removal must also cover files unpacked
  // before the failure.
  EXPECT_THROW(unpack_archive_into(make_zip({file("a.py", "1"), bad}), dir / "q"), ZipError);
  EXPECT_FALSE(fs::exists(dir / "q"));
  // A link is refused before the folder is made.
  EXPECT_THROW(unpack_archive_into(make_zip({file("a.py", "1"), zip_link("b", "/")}), dir / "r"), ZipError);
  EXPECT_FALSE(fs::exists(dir / "r"));
  fs::remove_all(dir);
}
