"""The audio spectrogram transformer's shape as a plain torch module: a [B, 1024, 128]
feature tensor read as frequency x time, 16 x 16 patches with stride 10, class and
distillation tokens, a position embedding, pre-norm encoder layers and the mean of the
two tokens into a linear head. AST-base by default (bench/ast_bench.py); the exporter's
tests build a small one (tests/scripts/export_model_test.py)."""
import torch
from torch import nn


class Attention(nn.Module):
    def __init__(self, dim: int, heads: int):
        super().__init__()
        self.heads = heads
        self.scale = (dim // heads) ** -0.5
        self.qkv = nn.Linear(dim, dim * 3)
        self.proj = nn.Linear(dim, dim)

    def forward(self, x):
        b, n, c = x.shape
        qkv = self.qkv(x).reshape(b, n, 3, self.heads, c // self.heads).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        attention = ((q @ k.transpose(-2, -1)) * self.scale).softmax(dim=-1)
        return self.proj((attention @ v).transpose(1, 2).reshape(b, n, c))


class Block(nn.Module):
    def __init__(self, dim: int, heads: int, hidden: int):
        super().__init__()
        self.norm1 = nn.LayerNorm(dim, eps=1e-6)
        self.attention = Attention(dim, heads)
        self.norm2 = nn.LayerNorm(dim, eps=1e-6)
        self.mlp = nn.Sequential(nn.Linear(dim, hidden), nn.GELU(), nn.Linear(hidden, dim))

    def forward(self, x):
        x = x + self.attention(self.norm1(x))
        return x + self.mlp(self.norm2(x))


class AstBase(nn.Module):
    def __init__(self, dim=768, depth=12, heads=12, hidden=3072, classes=527):
        super().__init__()
        self.patch_embed = nn.Conv2d(1, dim, kernel_size=16, stride=10)
        patches = ((128 - 16) // 10 + 1) * ((1024 - 16) // 10 + 1)  # 12 x 101
        self.cls_token = nn.Parameter(torch.zeros(1, 1, dim))
        self.dist_token = nn.Parameter(torch.zeros(1, 1, dim))
        self.pos_embed = nn.Parameter(torch.zeros(1, patches + 2, dim))
        self.blocks = nn.ModuleList([Block(dim, heads, hidden) for _ in range(depth)])
        self.norm = nn.LayerNorm(dim, eps=1e-6)
        self.head = nn.Linear(dim, classes)

    def forward(self, x):
        x = x.unsqueeze(1).transpose(2, 3)  # [B,1,128,1024]: frequency x time, as AST feeds it
        x = self.patch_embed(x).flatten(2).transpose(1, 2)  # [B,1212,dim]
        b = x.shape[0]
        x = torch.cat([self.cls_token.expand(b, -1, -1), self.dist_token.expand(b, -1, -1), x], dim=1)
        x = x + self.pos_embed
        for block in self.blocks:
            x = block(x)
        x = self.norm(x)
        return self.head((x[:, 0] + x[:, 1]) / 2)


def initialise(model):
    """Small weights as in ViT training init, so activations stay in a normal range."""
    for module in model.modules():
        if isinstance(module, nn.Linear):
            nn.init.trunc_normal_(module.weight, std=0.02)
            nn.init.zeros_(module.bias)
    for parameter in (model.cls_token, model.dist_token, model.pos_embed):
        nn.init.trunc_normal_(parameter, std=0.02)
    return model
