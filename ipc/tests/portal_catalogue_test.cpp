// The listing and preview records as the pipe writes them: every member in table order, an
// absent value as null, enumerations by their lower-case names.
#include "quillmere/ipc/portal_catalogue.hpp"

#include <gtest/gtest.h>

#include "quillmere/base/json_write.hpp"

namespace quillmere::ipc {
namespace {

TEST(PortalListingJson, MembersInOrderWithNulls) {
  PortalOption skipped;
  skipped.key = "aurora";
  skipped.source = PortalPackageSource::user;
  skipped.skipped_reason = "not built for this platform";
  EXPECT_EQ(base::json::write_compact_json(skipped),
            R"({"key":"aurora","name":null,"version":null,"interface":null,"source":"user",)"
            R"("usable":false,"in_use":false,"skipped_reason":"not built for this platform",)"
            R"("newer_builtin":false,"declaration":null})");

  PortalOption usable{"spiral",
                      "Spiral",
                      "1.0.0+b.1",
                      2,
                      PortalPackageSource::built_in,
                      true,
                      true,
                      std::nullopt,
                      false,
                      PortalDeclaration{{{"speed", "Speed", "%", 0, 10, 4}},
                                        {{"glow", "Glow"}},
                                        {{"Default", {{"glow", {255, 128, 0}}}}}}};
  EXPECT_EQ(base::json::write_compact_json(usable),
            R"({"key":"spiral","name":"Spiral","version":"1.0.0+b.1","interface":2,)"
            R"("source":"built_in","usable":true,"in_use":true,"skipped_reason":null,)"
            R"("newer_builtin":false,"declaration":{"style":[{"key":"speed","label":"Speed",)"
            R"("unit":"%","min":0.0,"max":10.0,"default":4.0}],"slots":[{"key":"glow",)"
            R"("label":"Glow"}],"palettes":[{"name":"Default","colors":{"glow":[255,128,0]}}]}})");

  PreviewWindow w;
  w.curves.hold = PreviewCurve::ease_in;
  w.curves.fade_out = PreviewCurve::ease_out;
  const std::string written = base::json::write_compact_json(w);
  EXPECT_NE(written.find(R"("curves":{"approach_fade_in":"linear","approach_fade_out":"linear",)"
                         R"("fade_in":"linear","hold":"ease_in","fade_out":"ease_out",)"),
            std::string::npos)
      << written;
  EXPECT_TRUE(written.ends_with(R"("flash_depth":1.0,"flash_span":1.0})")) << written;
}

}  // namespace
}  // namespace quillmere::ipc
