// The device on OpenGL ES 3 through EGL without a window system: Mesa's surfaceless platform, so
// it needs no display server, and llvmpipe where there is no GPU. Each window's back buffer is a
// framebuffer of its own.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "quillmere/renderer/device.hpp"
#include "quillmere/renderer/program_interface.hpp"

namespace quillmere::renderer {

namespace {

EngineFailure egl_failure(std::string_view what) {
  const EGLint e = eglGetError();
  return {generic_failure_code, fmt::format("{} (EGL error 0x{:04X})", what, e)};
}

EngineFailure gl_failure(std::string_view what) {
  const GLenum e = glGetError();
  return {generic_failure_code, fmt::format("{} (GL error 0x{:04X})", what, e)};
}

constexpr const char* vertex_source =
    "#version 300 es\n"
    "void main() {\n"
    "  // One triangle that covers the viewport: (-1,-1), (3,-1), (-1,3).\n"
    "  vec2 p = vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);\n"
    "  gl_Position = vec4(p, 0.0, 1.0);\n"
    "}\n";

struct Context {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  bool current() const {
    return eglGetCurrentContext() == context ||
           eglMakeCurrent(display, surface, surface, context) == EGL_TRUE;
  }
};

class GlShader final : public Shader {
 public:
  GlShader(Context ctx, GLuint program, GLint resolution)
      : ctx_(ctx), program_(program), resolution_(resolution) {}
  ~GlShader() override {
    if (ctx_.current()) glDeleteProgram(program_);
  }
  GLuint program() const { return program_; }
  GLint resolution() const { return resolution_; }

 private:
  Context ctx_;
  GLuint program_;
  GLint resolution_;
};

class GlTarget final : public RenderTarget {
 public:
  GlTarget(Context ctx, GLuint fbo, GLuint colour) : ctx_(ctx), fbo_(fbo), colour_(colour) {}
  ~GlTarget() override {
    if (!ctx_.current()) return;
    glDeleteFramebuffers(1, &fbo_);
    glDeleteRenderbuffers(1, &colour_);
  }
  GLuint fbo() const { return fbo_; }
  GLuint colour() const { return colour_; }
  std::uint32_t width = 1;
  std::uint32_t height = 1;

 private:
  Context ctx_;
  GLuint fbo_;
  GLuint colour_;
};

std::expected<GLuint, std::string> compile(GLenum kind, const std::string& text) {
  const GLuint s = glCreateShader(kind);
  const char* src = text.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return s;
  GLint length = 0;
  glGetShaderiv(s, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  glGetShaderInfoLog(s, length, nullptr, log.data());
  glDeleteShader(s);
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return std::unexpected(log.empty() ? std::string("the program does not compile") : log);
}

class GlesDevice final : public Device {
 public:
  explicit GlesDevice(Context ctx) : ctx_(ctx) {}
  ~GlesDevice() override {
    if (ctx_.current()) {
      glDeleteShader(vertex_);
      glDeleteBuffers(2, buffers_);
      glDeleteVertexArrays(1, &vao_);
    }
    eglMakeCurrent(ctx_.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (ctx_.surface != EGL_NO_SURFACE) eglDestroySurface(ctx_.display, ctx_.surface);
    eglDestroyContext(ctx_.display, ctx_.context);
  }

  std::expected<void, EngineFailure> init() {
    auto vs = compile(GL_VERTEX_SHADER, vertex_source);
    if (!vs) return std::unexpected(EngineFailure{generic_failure_code, vs.error()});
    vertex_ = *vs;
    glGenVertexArrays(1, &vao_);
    glGenBuffers(2, buffers_);
    glBindBuffer(GL_UNIFORM_BUFFER, buffers_[0]);
    glBufferData(GL_UNIFORM_BUFFER, 128, nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, buffers_[1]);
    glBufferData(GL_UNIFORM_BUFFER, max_style_rows * sizeof(StyleRow), nullptr, GL_DYNAMIC_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffers_[0]);
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, buffers_[1]);
    if (glGetError() != GL_NO_ERROR) return std::unexpected(gl_failure("buffers"));
    return {};
  }

  std::expected<std::shared_ptr<const Shader>, std::string> create_shader(
      const ProgramCode& code) override {
    if (!ctx_.current()) return std::unexpected("the device is lost");
    const std::string text =
        glsl_prelude() + std::string(code.bytes.begin(), code.bytes.end()) + "\n";
    auto fs = compile(GL_FRAGMENT_SHADER, text);
    if (!fs) return std::unexpected(fs.error());
    const GLuint program = glCreateProgram();
    glAttachShader(program, vertex_);
    glAttachShader(program, *fs);
    glLinkProgram(program);
    glDeleteShader(*fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      glDeleteProgram(program);
      return std::unexpected("the program does not link");
    }
    // Blocks a program does not use have no index; binding those is skipped.
    for (GLuint binding : {0U, 1U}) {
      const GLuint index = glGetUniformBlockIndex(program, binding == 0 ? "u_hop" : "u_style");
      if (index != GL_INVALID_INDEX) glUniformBlockBinding(program, index, binding);
    }
    return std::make_shared<GlShader>(ctx_, program, glGetUniformLocation(program, "resolution"));
  }

  std::expected<std::unique_ptr<RenderTarget>, EngineFailure> create_target() override {
    if (!ctx_.current()) return std::unexpected(egl_failure("the device is lost"));
    GLuint fbo = 0;
    GLuint colour = 0;
    glGenFramebuffers(1, &fbo);
    glGenRenderbuffers(1, &colour);
    auto target = std::make_unique<GlTarget>(ctx_, fbo, colour);
    if (auto r = resize(*target, 1, 1); !r) return std::unexpected(r.error());
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      return std::unexpected(gl_failure("the framebuffer is incomplete"));
    }
    return target;
  }

  std::expected<void, EngineFailure> resize(RenderTarget& target, std::uint32_t width,
                                            std::uint32_t height) override {
    auto& t = static_cast<GlTarget&>(target);
    glBindRenderbuffer(GL_RENDERBUFFER, t.colour());
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(width),
                          static_cast<GLsizei>(height));
    if (glGetError() != GL_NO_ERROR) return std::unexpected(gl_failure("resizing a back buffer"));
    t.width = width;
    t.height = height;
    return {};
  }

  std::expected<void, EngineFailure> begin_window(RenderTarget& target, std::uint32_t width,
                                                  std::uint32_t height) override {
    if (!ctx_.current()) return std::unexpected(egl_failure("the device is lost"));
    auto& t = static_cast<GlTarget&>(target);
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo());
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    // Premultiplied "over" onto the transparent buffer; every pixel the scissor admits is shaded.
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    glBindVertexArray(vao_);
    width_ = width;
    height_ = height;
    return {};
  }

  std::expected<void, EngineFailure> write_hop(const HopBlock& hop) override {
    glBindBuffer(GL_UNIFORM_BUFFER, buffers_[0]);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, 128, hop.slots.data());
    return {};
  }

  std::expected<void, EngineFailure> write_style(std::span<const StyleRow> rows) override {
    glBindBuffer(GL_UNIFORM_BUFFER, buffers_[1]);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(rows.size_bytes()), rows.data());
    return {};
  }

  void set_scissor(const PixelRect& s) override {
    // GL counts rows from the bottom.
    const auto y = static_cast<std::int64_t>(height_) - s.y - s.height;
    glScissor(static_cast<GLint>(s.x), static_cast<GLint>(y), static_cast<GLsizei>(s.width),
              static_cast<GLsizei>(s.height));
  }

  void draw(const Shader& shader) override {
    const auto& s = static_cast<const GlShader&>(shader);
    glUseProgram(s.program());
    if (s.resolution() >= 0) {
      glUniform2f(s.resolution(), static_cast<float>(width_), static_cast<float>(height_));
    }
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }

  std::expected<void, EngineFailure> present(RenderTarget&) override {
    glFlush();
    if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
      return std::unexpected(EngineFailure{generic_failure_code,
                                           fmt::format("drawing failed (GL error 0x{:04X})", e)});
    }
    return {};
  }

  bool lost() override { return !ctx_.current(); }

  std::expected<Image, EngineFailure> read_back(RenderTarget& target) override {
    if (!ctx_.current()) return std::unexpected(egl_failure("the device is lost"));
    auto& t = static_cast<GlTarget&>(target);
    Image image{t.width, t.height, std::vector<std::uint8_t>(std::size_t{4} * t.width * t.height)};
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<std::uint8_t> rows(image.rgba.size());
    glReadPixels(0, 0, static_cast<GLsizei>(t.width), static_cast<GLsizei>(t.height), GL_RGBA,
                 GL_UNSIGNED_BYTE, rows.data());
    if (glGetError() != GL_NO_ERROR) return std::unexpected(gl_failure("reading back"));
    const std::size_t stride = std::size_t{4} * t.width;
    for (std::uint32_t y = 0; y < t.height; ++y) {
      std::copy_n(rows.data() + (t.height - 1 - y) * stride, stride,
                  image.rgba.data() + y * stride);
    }
    return image;
  }

 private:
  Context ctx_;
  GLuint vertex_ = 0;
  GLuint vao_ = 0;
  GLuint buffers_[2] = {0, 0};
  std::uint32_t width_ = 1;
  std::uint32_t height_ = 1;
};

}  // namespace

std::expected<std::unique_ptr<Device>, EngineFailure> create_gles_device() {
  Context ctx;
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_display) {
    ctx.display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (ctx.display == EGL_NO_DISPLAY) ctx.display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (ctx.display == EGL_NO_DISPLAY) return std::unexpected(egl_failure("no EGL display"));
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(ctx.display, &major, &minor)) {
    return std::unexpected(egl_failure("EGL does not start"));
  }
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::unexpected(egl_failure("no OpenGL ES"));
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_ES3_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  eglChooseConfig(ctx.display, config_attributes, &config, 1, &configs);
  const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  ctx.context = eglCreateContext(ctx.display, configs > 0 ? config : EGL_NO_CONFIG_KHR,
                                 EGL_NO_CONTEXT, context_attributes);
  if (ctx.context == EGL_NO_CONTEXT) {
    return std::unexpected(egl_failure("no OpenGL ES 3 context"));
  }
  // Without a surface where the platform allows it, else on a 1 x 1 pbuffer.
  if (!eglMakeCurrent(ctx.display, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx.context)) {
    const EGLint pbuffer[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    if (configs > 0) ctx.surface = eglCreatePbufferSurface(ctx.display, config, pbuffer);
    if (ctx.surface == EGL_NO_SURFACE ||
        !eglMakeCurrent(ctx.display, ctx.surface, ctx.surface, ctx.context)) {
      auto failure = egl_failure("the context cannot be made current");
      if (ctx.surface != EGL_NO_SURFACE) eglDestroySurface(ctx.display, ctx.surface);
      eglDestroyContext(ctx.display, ctx.context);
      return std::unexpected(failure);
    }
  }
  auto device = std::make_unique<GlesDevice>(ctx);
  if (auto r = device->init(); !r) return std::unexpected(r.error());
  return device;
}

std::expected<std::unique_ptr<Device>, EngineFailure> create_system_device() {
  return create_gles_device();
}

std::vector<std::uint8_t> system_device_program(const package::Package& package) {
  return std::vector<std::uint8_t>(package.source.begin(), package.source.end());
}

ProgramForm system_device_program_form() { return ProgramForm::glsl; }

}  // namespace quillmere::renderer
