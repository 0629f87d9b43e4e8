// Package selection: pip, wheel path or the checkout's own wheel.
#include "sandbox/sandbox_package.h"

#include "sandbox/child_process.h"
#include "sandbox/sha256.h"
#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace sandbox_package_test {

namespace fs = std::filesystem;

// Mirrors the helper of the same name in the implementation, which has internal linkage and cannot
// be reached from here.
SandboxError wheel_error(std::string message) { return {SandboxErrorKind::WheelResolution, std::move(message)}; }

// Creates missing parent directories first, so tests can name nested files directly.
void touch(const fs::path& path, const std::string& bytes = "wheel bytes") {
  fs::create_directories(path.parent_path());
  testing::write_script(path, bytes);
}

// None of these files has to exist: a selection taken for a pip requirement is stored as it
// stands. The cases cover the ways past the wheel branch: a plain requirement, a URL that ends in
// .whl, an upper-case extension, a different last extension, and a name that is only a leading
// dot.
TEST(ResolvePackage, PipRequirementsWithoutTouchingTheFileSystem) {
  for (const char* text : {"tavrel==0.1.0rc8", "tavrel>=0.1", "https://example.com/tavrel-0.1-py3-none-any.whl",
                           "file:///x.whl", "./wheels/x.WHL", "x.whl.tar", ".whl"}) {
    const auto package = resolve_package(text, "python:3.11-slim");
    ASSERT_TRUE(package.has_value()) << text << ": " << package.error().text();
    EXPECT_EQ(*package, SandboxPackage(PipPackage{text})) << text;
  }
}

// Follows a wheel through the whole path branch: canonical source path, install path and digest.
TEST(ResolvePackage, WheelPathsAreCanonicalAndHashed) {
  testing::TempDir dir;
  const fs::path wheel = dir.path() / "wheels" / "tavrel-0.1.0-cp311-abi3-manylinux_2_17_x86_64.whl";
  // The size is not a multiple of SHA-256's 64-byte block: 300000 is 4687 full blocks and 32
  // bytes, so the hash also has to handle a partial last block.
  touch(wheel, std::string(300000, 'w'));
  fs::create_directories(dir.path() / "other");
  // The detour through "other/.." names the same file, so only a canonicalized source path can
  // match the expectation.
  const std::string indirect = (dir.path() / "other" / ".." / "wheels" / wheel.filename()).string();

  const auto package = resolve_package(indirect, "python:3.11-slim");
  ASSERT_TRUE(package.has_value()) << package.error().text();
  const auto& resolved = std::get<WheelPackage>(*package);
  EXPECT_EQ(resolved.source_path, fs::canonical(wheel));
  EXPECT_EQ(resolved.install_path, "/opt/tavrel/packages/" + wheel.filename().string());

  // The digest is checked against sha256sum, an independent implementation.
  auto oracle = run_child(ChildCommand{"sha256sum", {wheel.string()}, std::nullopt, std::nullopt});
  ASSERT_TRUE(oracle && oracle->status.success());
  // The tool prints the digest first and the file name after it; 64 characters are the 32 digest
  // bytes in hexadecimal.
  EXPECT_EQ(resolved.sha256, oracle->stdout_text().substr(0, 64));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The cases follow the order of the checks in the resolver: existence, file type, then extension.
TEST(ResolvePackage, WheelPathRefusals) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "missing.whl").string();
  EXPECT_EQ(resolve_package(missing, "python:3.11").error(),
            wheel_error("failed to resolve Tavrel wheel path " + missing));
  fs::create_directories(dir.path() / "x.whl");
  // The refusal shows the canonical path while the expected text uses the temporary directory's
  // path, so the two agree only when that directory is reached without symbolic links.
  EXPECT_EQ(resolve_package((dir.path() / "x.whl").string(), "python:3.11").error(),
            wheel_error("Tavrel wheel path must point to a file: " + (dir.path() / "x.whl").string()));
  // A link named .whl to a file that is not one: the canonical path decides.
  touch(dir.path() / "real.zip");
  // The selection ends in .whl and so enters the wheel branch; the refusal comes from the resolved
  // name, which ends in .zip.
  fs::create_symlink(dir.path() / "real.zip", dir.path() / "link.whl");
  EXPECT_EQ(resolve_package((dir.path() / "link.whl").string(), "python:3.11").error(),
            wheel_error("Tavrel wheel path must end in .whl: " + (dir.path() / "real.zip").string()));
  EXPECT_EQ(resolve_package("", "python:3.11").value(), SandboxPackage(PipPackage{""}));
}

// What makes a directory the checkout's root.
constexpr const char* kCheckoutFiles[] = {"CMakeLists.txt", "pyproject.toml", "python/tavrel/__init__.py"};

// Sets up a minimal checkout with the three marker files, an empty wheel directory and a nested
// source folder. Each test gets a fresh one and adds the wheels it needs.
class LocalCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "checkout";
    for (const char* file : kCheckoutFiles) touch(root_ / file, "\n");
    dist_ = root_ / "python" / "tavrel" / "dist";
    fs::create_directories(dist_);
    fs::create_directories(root_ / "src" / "deep");
  }
  testing::TempDir dir_;
  fs::path root_;
  fs::path dist_;
};

// The search starts two levels below the root, so it has to climb from "src/deep" through "src".
// All three wheels suit Python 3.11, and the expected pick shows that abi3 goes before a
// version-specific build and manylinux before plain linux. The text file is passed over by its
// extension.
TEST_F(LocalCheckout, FoundFromASubdirectoryAndTheBestWheelPicked) {
  touch(dist_ / "tavrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl");
  touch(dist_ / "tavrel-0.1.0-cp310-abi3-manylinux_2_17_x86_64.whl");
  touch(dist_ / "tavrel-0.1.0-cp310-abi3-linux_x86_64.whl");
  touch(dist_ / "notes.txt");
  const auto package = resolve_local_wheel(root_ / "src" / "deep", "python:3.11-slim");
  ASSERT_TRUE(package.has_value()) << package.error().text();
  EXPECT_EQ(std::get<WheelPackage>(*package).source_path.filename(),
            "tavrel-0.1.0-cp310-abi3-manylinux_2_17_x86_64.whl");
}

TEST_F(LocalCheckout, RefusalsInOrder) {
  // A directory missing any one of the three files is not a checkout (a
  // CMake project with a pyproject.toml of its own, say).
  for (const char* left_out : kCheckoutFiles) {
    SCOPED_TRACE(left_out);
    testing::TempDir half;
    // The comparison with the name left out is one of pointers, which works because both loops
    // walk the same array.
    for (const char* file : kCheckoutFiles) {
      if (file != left_out) touch(half.path() / file);
    }
    EXPECT_EQ(resolve_local_wheel(half.path(), "python:3.11").error(),
              wheel_error("tavrel_package='local' must be run from inside an Tavrel checkout or use an explicit "
                          "wheel path"));
  }
  // The wheel directory is still empty here, yet the image is what gets refused, which pins the
  // order of the two steps.
  EXPECT_EQ(resolve_local_wheel(root_, "debian:bookworm").error(),
            wheel_error("could not determine the Python version of base image 'debian:bookworm' for "
                        "tavrel_package='local'; use an official python:X.Y image or pass an explicit wheel path"));
  // An abi3 wheel tagged cp312 needs Python 3.12 or later, so for a 3.11 image the directory holds
  // a wheel but no candidate.
  touch(dist_ / "tavrel-0.1.0-cp312-abi3-manylinux_2_17_x86_64.whl");
  EXPECT_EQ(resolve_local_wheel(root_, "python:3.11").error(),
            wheel_error("tavrel_package='local' could not find a compatible Linux Tavrel wheel in " + dist_.string() +
                        "; build one on a Linux host with `python3 -m pip wheel --no-build-isolation -w "
                        "python/tavrel/dist .` at the checkout's root or pass an explicit wheel path"));
  // The marker files lie outside the removed directory, so the root is still found and the failure
  // comes from opening the listing.
  fs::remove_all(dist_);
  EXPECT_EQ(resolve_local_wheel(root_, "python:3.11").error(),
            wheel_error("failed to read Tavrel wheel directory " + dist_.string()));
}

// The tags at the end of the name are well formed, so the file is picked as a candidate and gets
// as far as the name check.
TEST_F(LocalCheckout, AWheelNameWithALineFeedIsRefusedHoweverItIsReached) {
  // The name becomes part of the Dockerfile's RUN line: a line feed in it
  // would start an instruction of its own.
  const std::string evil = "tavrel-0.1.0\nRUN touch pwned\n#-cp311-cp311-manylinux_2_17_x86_64.whl";
  // The refusal quotes the name with each line feed written as a backslash and an n, so the
  // message itself stays on one line.
  const std::string quoted = "\"tavrel-0.1.0\\nRUN touch pwned\\n#-cp311-cp311-manylinux_2_17_x86_64.whl\"";
  const SandboxError refused = wheel_error("Tavrel wheel file name must not contain control characters: " + quoted);
  touch(dist_ / evil);
  EXPECT_EQ(resolve_local_wheel(root_, "python:3.11-slim").error().text(), refused.text()) << "through the local dist folder";
  // A plainly named link to it: the canonical name decides.
  fs::create_symlink(dist_ / evil, dir_.path() / "plain.whl");
  EXPECT_EQ(resolve_package((dir_.path() / "plain.whl").string(), "python:3.11").error().text(), refused.text())
      << "through a symbolic link";
}

// The writer does not check the digest's length, so a short "ab" is enough to test the form and
// the order of the keys.
TEST(PackageToJson, PipAndWheelFormsAndANonUtf8Path) {
  base::JsonWriter pip;
  ASSERT_TRUE(package_to_json(pip, PipPackage{"tavrel==0.1.0rc8"}));
  EXPECT_EQ(pip.text(), R"({"kind":"pip","spec":"tavrel==0.1.0rc8"})");
  base::JsonWriter wheel;
  ASSERT_TRUE(package_to_json(wheel, WheelPackage{"/w/t.whl", "/opt/tavrel/packages/t.whl", "ab"}));
  EXPECT_EQ(wheel.text(),
            R"({"kind":"wheel","source_path":"/w/t.whl","install_path":"/opt/tavrel/packages/t.whl","sha256":"ab"})");
  base::JsonWriter bad;
  // The byte 0xFF cannot occur in UTF-8, so this path is refused whatever follows it.
  EXPECT_EQ(package_to_json(bad, WheelPackage{"/w/\xFF.whl", "/opt/tavrel/packages/x.whl", "ab"}).error(),
            "path contains invalid UTF-8 characters");
  // An empty text proves that the path was checked before the opening brace was written.
  EXPECT_EQ(bad.text(), "");
}

}  // namespace sandbox_package_test
}  // namespace tavrel::sandbox
