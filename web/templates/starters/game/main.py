"""Catch the falling squares: move the paddle with the arrow keys; Esc quits."""
import os
import random
import sys

import pygame

WIDTH, HEIGHT = 480, 640
PADDLE_W, PADDLE_H, SQUARE = 90, 14, 22


def resource_path(relative):
    """A file beside this script, also inside a PyInstaller one-file build."""
    base = getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(base, relative)


def main():
    pygame.init()
    screen = pygame.display.set_mode((WIDTH, HEIGHT))
    pygame.display.set_caption("Catch")
    clock = pygame.time.Clock()
    font = pygame.font.Font(None, 32)
    paddle = pygame.Rect(WIDTH // 2 - PADDLE_W // 2, HEIGHT - 40, PADDLE_W, PADDLE_H)
    squares = []
    score, missed, speed = 0, 0, 3.0
    running = True
    while running:
        for event in pygame.event.get():
            if event.type == pygame.QUIT or (event.type == pygame.KEYDOWN and event.key == pygame.K_ESCAPE):
                running = False
        keys = pygame.key.get_pressed()
        if keys[pygame.K_LEFT]:
            paddle.x = max(0, paddle.x - 7)
        if keys[pygame.K_RIGHT]:
            paddle.x = min(WIDTH - PADDLE_W, paddle.x + 7)
        if random.random() < 0.03:
            squares.append(pygame.Rect(random.randrange(0, WIDTH - SQUARE), -SQUARE, SQUARE, SQUARE))
        for square in squares[:]:
            square.y += int(speed)
            if square.colliderect(paddle):
                squares.remove(square)
                score += 1
                speed = min(12.0, speed + 0.2)
            elif square.top > HEIGHT:
                squares.remove(square)
                missed += 1
        if missed >= 5:
            print(f"Game over: {score} caught", flush=True)
            running = False
        screen.fill((20, 24, 36))
        pygame.draw.rect(screen, (90, 200, 250), paddle)
        for square in squares:
            pygame.draw.rect(screen, (250, 190, 60), square)
        screen.blit(font.render(f"Score {score}   Missed {missed}/5", True, (230, 230, 230)), (12, 10))
        pygame.display.flip()
        clock.tick(60)
    pygame.quit()


if __name__ == "__main__":
    main()
