// The device on Direct3D 11: the fixed pipeline objects (full-viewport vertex shader, the hop and
// style constant buffers at b0 and b1, premultiplied "over" blending, a rasteriser with the
// scissor on) and one texture per window as its back buffer: the back buffer of the window's swap
// chain for composition once it has one, else a texture of its own (drawn but never shown). A
// Portal program is the package's compiled pixel shader (portal.dxbc).
#include <d3d11.h>
#include <dxgi1_2.h>
#include <fmt/format.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quillmere/renderer/device.hpp"

namespace quillmere::renderer {

namespace {

using Microsoft::WRL::ComPtr;

constexpr unsigned char full_viewport_vs[] = {
#include "full_viewport_vs.inc"
};

constexpr std::uint32_t style_buffer_bytes = max_style_rows * sizeof(StyleRow);
constexpr DXGI_FORMAT back_buffer_format = DXGI_FORMAT_B8G8R8A8_UNORM;

EngineFailure failure(std::string_view what, HRESULT hr) {
  return {static_cast<std::uint32_t>(hr),
          fmt::format("{} (0x{:08X})", what, static_cast<std::uint32_t>(hr))};
}

class D3dShader final : public Shader {
 public:
  explicit D3dShader(ComPtr<ID3D11PixelShader> shader) : shader_(std::move(shader)) {}
  ID3D11PixelShader* get() const { return shader_.Get(); }

 private:
  ComPtr<ID3D11PixelShader> shader_;
};

class D3dTarget final : public RenderTarget {
 public:
  ComPtr<IDXGISwapChain1> swap_chain;  // none: `texture` is the target's own
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<ID3D11RenderTargetView> view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class D3d11Device final : public Device {
 public:
  // Nothing stays bound to the context when the objects are released.
  ~D3d11Device() override {
    if (context_) context_->ClearState();
  }

  std::expected<void, EngineFailure> init(const D3d11Options& options) {
    // The default adapter with the runtime's default feature levels, on the first driver that
    // makes a device and its context; the failure is that of the last one tried.
    HRESULT hr = E_FAIL;
    for (const D3d11Driver driver : options.drivers) {
      device_.Reset();
      context_.Reset();
      hr = D3D11CreateDevice(
          nullptr, driver == D3d11Driver::warp ? D3D_DRIVER_TYPE_WARP : D3D_DRIVER_TYPE_HARDWARE,
          nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION, &device_,
          nullptr, &context_);
      if (SUCCEEDED(hr) && !(device_ && context_)) hr = E_FAIL;
      if (SUCCEEDED(hr)) break;
    }
    if (FAILED(hr)) {
      device_.Reset();
      context_.Reset();
      return std::unexpected(failure("no Direct3D 11 device", hr));
    }
    const bool own = options.vertex_program.empty();
    hr = device_->CreateVertexShader(own ? full_viewport_vs : options.vertex_program.data(),
                                     own ? sizeof full_viewport_vs : options.vertex_program.size(),
                                     nullptr, &vertex_shader_);
    if (FAILED(hr)) return std::unexpected(failure("the vertex shader", hr));
    for (auto [buffer, bytes] : {std::pair<ComPtr<ID3D11Buffer>*, UINT>{&hop_buffer_, 128U},
                                 {&style_buffer_, style_buffer_bytes}}) {
      D3D11_BUFFER_DESC desc{};
      desc.ByteWidth = bytes;
      desc.Usage = D3D11_USAGE_DYNAMIC;
      desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
      hr = device_->CreateBuffer(&desc, nullptr, buffer->GetAddressOf());
      if (FAILED(hr)) return std::unexpected(failure("a constant buffer", hr));
    }
    D3D11_BLEND_DESC blend{};
    auto& rt = blend.RenderTarget[0];
    rt.BlendEnable = TRUE;
    rt.SrcBlend = D3D11_BLEND_ONE;
    rt.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    rt.BlendOp = D3D11_BLEND_OP_ADD;
    rt.SrcBlendAlpha = D3D11_BLEND_ONE;
    rt.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
    rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    hr = device_->CreateBlendState(&blend, &blend_);
    if (FAILED(hr)) return std::unexpected(failure("the blend state", hr));
    D3D11_RASTERIZER_DESC raster{};
    raster.FillMode = D3D11_FILL_SOLID;
    raster.CullMode = D3D11_CULL_NONE;
    raster.DepthClipEnable = TRUE;
    raster.ScissorEnable = TRUE;
    hr = device_->CreateRasterizerState(&raster, &rasterizer_);
    if (FAILED(hr)) return std::unexpected(failure("the rasteriser state", hr));
    return {};
  }

  std::expected<std::shared_ptr<const Shader>, std::string> create_shader(
      const ProgramCode& code) override {
    ComPtr<ID3D11PixelShader> shader;
    const HRESULT hr =
        device_->CreatePixelShader(code.bytes.data(), code.bytes.size(), nullptr, &shader);
    if (FAILED(hr)) {
      return std::unexpected(
          fmt::format("the program is not a pixel shader this device takes "
                      "(0x{:08X})",
                      static_cast<std::uint32_t>(hr)));
    }
    if (!shader) return std::unexpected("the device made no shader of the program");
    return std::make_shared<D3dShader>(std::move(shader));
  }

  std::expected<std::unique_ptr<RenderTarget>, EngineFailure> create_target() override {
    auto target = std::make_unique<D3dTarget>();
    if (auto r = resize(*target, 1, 1); !r) return std::unexpected(r.error());
    return target;
  }

  std::expected<void*, EngineFailure> compose(RenderTarget& target) override {
    auto& t = static_cast<D3dTarget&>(target);
    ComPtr<IDXGIDevice> dxgi_device;
    HRESULT hr = device_.As(&dxgi_device);
    if (FAILED(hr) || !dxgi_device)
      return std::unexpected(failure("no DXGI device", FAILED(hr) ? hr : E_POINTER));
    ComPtr<IDXGIAdapter> adapter;
    hr = dxgi_device->GetAdapter(&adapter);
    if (FAILED(hr) || !adapter)
      return std::unexpected(failure("no DXGI adapter", FAILED(hr) ? hr : E_POINTER));
    ComPtr<IDXGIFactory2> factory;
    hr = adapter->GetParent(__uuidof(IDXGIFactory2),
                            reinterpret_cast<void**>(factory.GetAddressOf()));
    if (FAILED(hr) || !factory)
      return std::unexpected(failure("no DXGI factory", FAILED(hr) ? hr : E_POINTER));
    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Width = 1;
    desc.Height = 1;
    desc.Format = back_buffer_format;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.Scaling = DXGI_SCALING_STRETCH;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
    desc.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
    ComPtr<IDXGISwapChain1> swap_chain;
    hr = factory->CreateSwapChainForComposition(device_.Get(), &desc, nullptr, &swap_chain);
    if (FAILED(hr) || !swap_chain)
      return std::unexpected(failure("CreateSwapChainForComposition", FAILED(hr) ? hr : E_POINTER));
    D3dTarget composed;
    composed.swap_chain = std::move(swap_chain);
    if (auto r = back_buffer_view(composed, 1, 1); !r) return std::unexpected(r.error());
    t = std::move(composed);
    return static_cast<IUnknown*>(t.swap_chain.Get());
  }

  std::expected<void, EngineFailure> resize(RenderTarget& target, std::uint32_t width,
                                            std::uint32_t height) override {
    auto& t = static_cast<D3dTarget&>(target);
    if (t.swap_chain) {
      // No view of the old buffers may stay bound while they are resized.
      context_->ClearState();
      t.view.Reset();
      t.texture.Reset();
      const HRESULT hr = t.swap_chain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
      if (FAILED(hr)) return std::unexpected(failure("ResizeBuffers", hr));
      return back_buffer_view(t, width, height);
    }
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = back_buffer_format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &texture);
    if (FAILED(hr)) return std::unexpected(failure("resizing a back buffer", hr));
    ComPtr<ID3D11RenderTargetView> view;
    hr = device_->CreateRenderTargetView(texture.Get(), nullptr, &view);
    if (FAILED(hr)) return std::unexpected(failure("resizing a back buffer", hr));
    t.texture = std::move(texture);
    t.view = std::move(view);
    t.width = width;
    t.height = height;
    return {};
  }

  std::expected<void, EngineFailure> begin_window(RenderTarget& target, std::uint32_t width,
                                                  std::uint32_t height) override {
    auto& t = static_cast<D3dTarget&>(target);
    ID3D11RenderTargetView* views[] = {t.view.Get()};
    context_->OMSetRenderTargets(1, views, nullptr);
    const float transparent[4] = {0, 0, 0, 0};
    context_->ClearRenderTargetView(t.view.Get(), transparent);
    context_->OMSetBlendState(blend_.Get(), nullptr, 0xFFFFFFFF);
    context_->RSSetState(rasterizer_.Get());
    D3D11_VIEWPORT viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
    context_->RSSetViewports(1, &viewport);
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context_->VSSetShader(vertex_shader_.Get(), nullptr, 0);
    ID3D11Buffer* buffers[] = {hop_buffer_.Get(), style_buffer_.Get()};
    context_->PSSetConstantBuffers(0, 2, buffers);
    return {};
  }

  std::expected<void, EngineFailure> write_hop(const HopBlock& hop) override {
    const auto bytes = hop.bytes();
    return fill(hop_buffer_.Get(), bytes.data(), bytes.size());
  }

  std::expected<void, EngineFailure> write_style(std::span<const StyleRow> rows) override {
    return fill(style_buffer_.Get(), rows.data(), rows.size_bytes());
  }

  void set_scissor(const PixelRect& s) override {
    const D3D11_RECT rect{static_cast<LONG>(s.x), static_cast<LONG>(s.y),
                          static_cast<LONG>(s.x + s.width), static_cast<LONG>(s.y + s.height)};
    context_->RSSetScissorRects(1, &rect);
  }

  void draw(const Shader& shader) override {
    context_->PSSetShader(static_cast<const D3dShader&>(shader).get(), nullptr, 0);
    context_->Draw(3, 0);
  }

  std::expected<void, EngineFailure> present(RenderTarget& target) override {
    auto& t = static_cast<D3dTarget&>(target);
    if (t.swap_chain) {
      // Success codes such as an occluded window are no failure.
      const HRESULT hr = t.swap_chain->Present(0, 0);
      if (FAILED(hr)) return std::unexpected(failure("Present", hr));
    }
    context_->Flush();
    const HRESULT hr = device_->GetDeviceRemovedReason();
    if (FAILED(hr)) return std::unexpected(failure("the device was removed", hr));
    return {};
  }

  // Removed (a driver update or reset, the GPU gone, a hung device): every object made on it is
  // dead and the device has to be made again.
  bool lost() override { return FAILED(device_->GetDeviceRemovedReason()); }

  std::expected<Image, EngineFailure> read_back(RenderTarget& target) override {
    auto& t = static_cast<D3dTarget&>(target);
    D3D11_TEXTURE2D_DESC desc{};
    t.texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Texture2D> staging;
    HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &staging);
    if (FAILED(hr)) return std::unexpected(failure("reading back", hr));
    context_->CopyResource(staging.Get(), t.texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = context_->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return std::unexpected(failure("reading back", hr));
    Image image{t.width, t.height, std::vector<std::uint8_t>(std::size_t{4} * t.width * t.height)};
    for (std::uint32_t y = 0; y < t.height; ++y) {
      const auto* row = static_cast<const std::uint8_t*>(mapped.pData) + y * mapped.RowPitch;
      auto* out = image.rgba.data() + std::size_t{4} * t.width * y;
      for (std::uint32_t x = 0; x < t.width; ++x) {
        // Blue, green, red, alpha in the texture.
        out[4 * x + 0] = row[4 * x + 2];
        out[4 * x + 1] = row[4 * x + 1];
        out[4 * x + 2] = row[4 * x + 0];
        out[4 * x + 3] = row[4 * x + 3];
      }
    }
    context_->Unmap(staging.Get(), 0);
    return image;
  }

 private:
  // Back buffer 0 of the swap chain as the target's texture and view.
  std::expected<void, EngineFailure> back_buffer_view(D3dTarget& t, std::uint32_t width,
                                                      std::uint32_t height) {
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = t.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                         reinterpret_cast<void**>(texture.GetAddressOf()));
    if (FAILED(hr) || !texture)
      return std::unexpected(failure("GetBuffer", FAILED(hr) ? hr : E_POINTER));
    ComPtr<ID3D11RenderTargetView> view;
    hr = device_->CreateRenderTargetView(texture.Get(), nullptr, &view);
    if (FAILED(hr) || !view)
      return std::unexpected(failure("CreateRenderTargetView", FAILED(hr) ? hr : E_FAIL));
    t.texture = std::move(texture);
    t.view = std::move(view);
    t.width = width;
    t.height = height;
    return {};
  }

  std::expected<void, EngineFailure> fill(ID3D11Buffer* buffer, const void* data,
                                          std::size_t bytes) {
    D3D11_MAPPED_SUBRESOURCE mapped{};
    const HRESULT hr = context_->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
    if (FAILED(hr)) return std::unexpected(failure("writing a constant buffer", hr));
    std::memcpy(mapped.pData, data, bytes);
    context_->Unmap(buffer, 0);
    return {};
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11VertexShader> vertex_shader_;
  ComPtr<ID3D11Buffer> hop_buffer_;
  ComPtr<ID3D11Buffer> style_buffer_;
  ComPtr<ID3D11BlendState> blend_;
  ComPtr<ID3D11RasterizerState> rasterizer_;
};

}  // namespace

std::expected<std::unique_ptr<Device>, EngineFailure> create_d3d11_device(
    const D3d11Options& options) {
  auto device = std::make_unique<D3d11Device>();
  if (auto r = device->init(options); !r) return std::unexpected(r.error());
  return device;
}

std::expected<std::unique_ptr<Device>, EngineFailure> create_system_device() {
  return create_d3d11_device();
}

std::vector<std::uint8_t> system_device_program(const package::Package& package) {
  return package.dxbc.value_or(std::vector<std::uint8_t>{});
}

ProgramForm system_device_program_form() { return ProgramForm::dxbc; }

}  // namespace quillmere::renderer
