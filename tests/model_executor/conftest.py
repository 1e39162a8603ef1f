import logging

import pytest
import torch
from torch import nn

from quorvel.model_executor.models import keelson as keelson_module

KEELSON_LOGGER = "quorvel.model_executor.models.keelson"


class Block(nn.Module):
    """A transformer block: norm, two attentions and a feed-forward."""

    def __init__(self, dim: int = 8):
        super().__init__()
        self.norm = nn.LayerNorm(dim)
        self.attn1 = nn.MultiheadAttention(dim, 2, batch_first=True)
        self.attn2 = nn.MultiheadAttention(dim, 2, batch_first=True)
        self.ff = nn.Sequential(nn.Linear(dim, 16), nn.GELU(), nn.Linear(16, dim))

    def forward(self, x):
        h = self.norm(x)
        x = x + self.attn1(h, h, h)[0]
        x = x + self.attn2(x, h, h)[0]
        return x + self.ff(x)


class TinyVideoModel(nn.Module):
    """Spatial blocks, then a temporal block, between two projections."""

    def __init__(self):
        super().__init__()
        self.proj_in = nn.Linear(4, 8)
        self.transformer_blocks = nn.ModuleList([Block(), Block()])
        self.temporal_transformer_blocks = nn.ModuleList([Block()])
        self.proj_out = nn.Linear(8, 4)

    def forward(self, x):
        x = self.proj_in(x)
        for block in [*self.transformer_blocks, *self.temporal_transformer_blocks]:
            x = block(x)
        return self.proj_out(x)


class TinyModelWrapper(keelson_module.QvlModelBaseWrapper):
    def forward(self, x):
        return self.module(x)


@pytest.fixture
def keelson():
    return keelson_module


@pytest.fixture
def tiny_model():
    torch.manual_seed(0)
    return TinyVideoModel().eval()


@pytest.fixture
def wrapper(tiny_model):
    return TinyModelWrapper(tiny_model)


@pytest.fixture
def keelson_log(caplog):
    """The messages that keelson logs, in order."""
    caplog.set_level(logging.INFO, logger=KEELSON_LOGGER)

    def messages():
        records = [r for r in caplog.records if r.name == KEELSON_LOGGER]
        assert all(r.levelno == logging.INFO for r in records)
        return [r.getMessage() for r in records]

    return messages
