#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::portal_messages {

std::string_view name(PortalEdge edge) {
  switch (edge) {
    case PortalEdge::Left:
      return "Left";
    case PortalEdge::Right:
      return "Right";
    case PortalEdge::Top:
      return "Top";
    case PortalEdge::Bottom:
      return "Bottom";
  }
  return "Left";
}

}  // namespace quillmere::portal_messages
